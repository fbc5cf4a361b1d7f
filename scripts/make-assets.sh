#!/usr/bin/env bash
# Draws the launcher page's icon and artwork with ImageMagick and cwebp:
#   src/control/assets/icon.png  PNG, 128 x 128, 8-bit RGBA
#   src/control/assets/art.webp  lossy WebP, 1774 x 887
# The outputs are committed, so a normal build needs neither tool; run this again only after
# changing the pictures. Every random element is seeded, so a run gives the same pictures.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in convert cwebp; do
  command -v "$tool" >/dev/null || {
    echo "make-assets: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  }
done

out=src/control/assets
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A ridge line as an ImageMagick polygon closed along the bottom edge: the sum of three sine
# waves around the base height, sampled every 6 pixels.
ridge() {
  local width=$1 height=$2 base=$3 waves=$4
  awk -v w="$width" -v h="$height" -v base="$base" -v waves="$waves" 'BEGIN {
    n = split(waves, p, " ")
    printf "polygon 0,%d", h
    for (x = 0; x <= w + 6; x += 6) {
      y = base
      for (i = 1; i + 2 <= n; i += 3) y += p[i] * sin(x * p[i + 1] + p[i + 2])
      printf " %d,%.1f", x, y
    }
    printf " %d,%d", w + 6, h
  }'
}

# A tower: a shaft from the ground line up to `top`, a battlement or a conical roof, and one
# lit window.
tower() {
  local x=$1 ground=$2 top=$3 half=$4 roof=$5
  printf 'rectangle %d,%d %d,%d ' $((x - half)) "$top" $((x + half)) "$ground"
  if [ "$roof" = cone ]; then
    printf 'polygon %d,%d %d,%d %d,%d ' $((x - half - 4)) "$top" "$x" $((top - half * 3)) \
      $((x + half + 4)) "$top"
  else
    local step=$((half / 2))
    for ((cx = x - half; cx < x + half; cx += step * 2)); do
      printf 'rectangle %d,%d %d,%d ' "$cx" $((top - step)) $((cx + step)) "$top"
    done
  fi
}

window() {
  local x=$1 y=$2
  printf 'rectangle %d,%d %d,%d ' "$x" "$y" $((x + 3)) $((y + 7))
}

# The height of a ridge at one x, to stand buildings on it.
ridge_height() {
  local x=$1 base=$2 waves=$3
  awk -v x="$x" -v base="$base" -v waves="$waves" 'BEGIN {
    n = split(waves, p, " "); y = base
    for (i = 1; i + 2 <= n; i += 3) y += p[i] * sin(x * p[i + 1] + p[i + 2])
    printf "%d", y
  }'
}

draw_art() {
  local w=1774 h=887
  # Sky: near-black plum at the top, ember red, then a hot amber band at the horizon.
  convert -size ${w}x$((h / 2)) gradient:'#09070b'-'#2b1416' \
    \( -size ${w}x$((h - h / 2)) gradient:'#2b1416'-'#9a521e' \) -append "$work/sky.png"
  # The low sun's glow, wide and soft, centred at (1190, 585), then its bright core.
  convert -size 1900x1300 radial-gradient:'rgba(255,186,96,0.9)'-'rgba(255,110,40,0)' \
    "$work/glow.png"
  convert -size 460x460 radial-gradient:'rgba(255,244,210,1)'-'rgba(255,206,120,0)' \
    "$work/core.png"
  convert "$work/sky.png" \
    "$work/glow.png" -geometry +$((1190 - 950))-$((650 - 585)) -compose screen -composite \
    "$work/core.png" -geometry +$((1190 - 230))+$((585 - 230)) -compose screen -composite \
    -compose over "$work/sky-lit.png"

  # Stars: sparse seeded noise, only in the upper sky and put out where the glow is bright.
  convert -size ${w}x${h} xc:black -seed 11 +noise Random -channel G -separate +channel \
    -threshold 99.88% -blur 0x0.5 -level 0,45% \
    \( -size ${w}x${h} gradient:white-black -level 0,60% -evaluate pow 2 \) \
    -compose multiply -composite \
    \( "$work/sky-lit.png" -colorspace gray -negate -level 45%,85% \) \
    -compose multiply -composite "$work/stars.png"

  # Ranges from far to near, each darker and sharper; the castle stands on the second range,
  # right of the sun, with a few lit windows.
  local peaks_w="60 0.0061 0.9 34 0.017 2.1 12 0.045 0.2"
  local far_w="24 0.0041 1.2 12 0.011 0.4 5 0.031 2.0"
  local mid_w="36 0.0030 2.6 14 0.0093 1.1 6 0.027 0.3"
  local near_w="46 0.0027 0.5 16 0.0081 2.2 7 0.023 1.7"
  local peaks far mid near
  peaks=$(ridge $w $h 560 "$peaks_w")
  far=$(ridge $w $h 630 "$far_w")
  mid=$(ridge $w $h 690 "$mid_w")
  near=$(ridge $w $h 790 "$near_w")
  local g
  g=$(ridge_height 1430 690 "$mid_w")
  local castle lights
  castle="$(tower 1395 $((g + 20)) $((g - 112)) 14 cone)"
  castle+="$(tower 1440 $((g + 20)) $((g - 70)) 22 flat)"
  castle+="$(tower 1490 $((g + 20)) $((g - 140)) 12 cone)"
  castle+="$(tower 1535 $((g + 20)) $((g - 60)) 18 flat)"
  castle+="$(tower 1318 $((g + 20)) $((g - 48)) 10 cone)"
  castle+="rectangle 1318,$((g - 36)) 1535,$((g + 20)) "
  castle+="$(tower 1262 $((g + 30)) $((g - 20)) 8 cone)"
  lights="$(window 1393 $((g - 70)))$(window 1438 $((g - 45)))$(window 1488 $((g - 100)))"
  lights+="$(window 1533 $((g - 32)))$(window 1316 $((g - 28)))$(window 1420 $((g - 20)))"

  convert "$work/sky-lit.png" "$work/stars.png" -compose screen -composite -compose over \
    \( -size ${w}x${h} xc:none -fill 'rgba(120,62,36,0.55)' -draw "$peaks" -blur 0x3 \) -composite \
    \( -size ${w}x${h} xc:none -fill '#5e2e1c' -draw "$far" -blur 0x2 \) -composite \
    \( -size ${w}x160 gradient:'rgba(255,170,90,0)'-'rgba(255,160,80,0.30)' \
       \( -size ${w}x160 gradient:'rgba(255,160,80,0.30)'-'rgba(255,170,90,0)' \) -append \) \
       -geometry +0+$((g - 250)) -composite \
    \( -size ${w}x${h} xc:none -fill '#341a15' -draw "$mid $castle" -blur 0x0.7 \) -composite \
    \( -size ${w}x${h} xc:none -fill '#ffc46e' -draw "$lights" -blur 0x1.1 \) -composite \
    \( -size ${w}x${h} xc:none -fill '#130b0c' -draw "$near" -blur 0x0.5 \) -composite \
    "$work/scene.png"

  # Fine grain so the gradients do not band, then a soft vignette.
  convert "$work/scene.png" \
    \( -size ${w}x${h} xc:gray50 -seed 5 +noise Gaussian -colorspace gray \) \
    -compose soft-light -define compose:args=6 -composite \
    \( -size $((w * 13 / 10))x$((h * 13 / 10)) radial-gradient:white-'#2c2c2c' \
       -gravity center -crop ${w}x${h}+0+0 +repage \) -compose multiply -composite \
    -compose over -depth 8 "$work/art.png"
  cwebp -quiet -q 82 -m 6 -sharp_yuv -metadata none "$work/art.png" -o "$out/art.webp"
}

draw_icon() {
  local s=128
  # A rounded bronze tile with a gold rim, a low sun and one tower in front of it.
  convert -size ${s}x${s} gradient:'#3a2216'-'#0f0a0c' \
    \( -size 96x96 radial-gradient:'rgba(255,214,140,1)'-'rgba(255,150,60,0)' \) \
    -geometry +16+22 -compose screen -composite -compose over \
    -fill '#ffd98a' -draw "circle 64,70 64,50" \
    -fill '#140c0c' \
    -draw "polygon 4,104 30,92 52,97 76,90 100,95 124,88 124,124 4,124" \
    -draw "rectangle 54,52 74,100 polygon 50,52 64,26 78,52" \
    -draw "rectangle 40,72 50,100 rectangle 78,72 88,100" \
    -draw "rectangle 38,67 41,72 rectangle 44,67 47,72" \
    -draw "rectangle 81,67 84,72 rectangle 86,67 89,72" \
    -fill '#ffc46e' -draw "rectangle 62,62 66,72" \
    -fill none -stroke '#c99548' -strokewidth 3 -draw "roundrectangle 5,5 122,122 23,23" \
    \( -size ${s}x${s} xc:none -fill white -draw "roundrectangle 4,4 123,123 24,24" \) \
    -compose dst-in -composite \
    -strip -define png:exclude-chunks=date,time "PNG32:$out/icon.png"
}

mkdir -p "$out"
draw_art
draw_icon
echo "make-assets: wrote $out/art.webp ($(stat -c %s "$out/art.webp") bytes) and $out/icon.png"
