#!/usr/bin/env bash
# Benchmark of the synchronisation pass against the plain tools, side by side in one run, all on
# loopback: makes the corpora, publishes them with talmor-publish, serves them with nginx over
# HTTPS with HTTP/2 and prints the ratios (ours / theirs, lower is better) with their targets:
#   cold mixed    2,000 files (1,900 x 32 KiB, 100 x 5 MiB) vs curl --parallel --http2   <= 1.0
#   cold small    20,000 x 4 KiB                             vs the same curl             <= 0.6
#   warm          20,000 files unchanged, index present      vs find -printf '%s %T@'     <= 0.8
#   rehash        mixed corpus present, no index             vs openssl dgst -sha256      <= 0.35
#   connections   TLS connections opened by a cold mixed pass                             <= 8
#   memory        peak RSS of a pass fetching one 2 GiB file (and one 200 MiB file)      <= 64 MiB
#   cold-200k     peak RSS of a cold pass of 200,000 x 1 KiB (256 folders)  <= 64 MiB and
#                 <= 1.5 x the cold small pass's
#   warm-200k     those 200,000 files unchanged, index present  vs find    <= 0.8, and its
#                 peak RSS <= 64 MiB and <= 1.5 x the warm 20,000-file pass's
#   resume        a 64 MiB download cut off half way (the launcher killed), then the next
#                 pass, nginx limited to 12 MB/s: bytes that pass fetches / the object  <= 0.6
#   tls-connect   time and CPU per new TLS connection with the system's trust in a PEM bundle
#                 (as on macOS): the shared trust store vs the former per-connection parse
#                 (CURLSSLOPT_NATIVE_CA), 200 connections a run, median and spread   <= 0.5
#   flush-cost    what flushing every file before its rename and its folder after it costs
#                 the cold small and the warm pass: ours against ours with its flushes made
#                 no-ops (LD_PRELOAD), median of the runs and their spread (max - min); no target of
#                 its own, the cold small and warm targets above hold with the flushes
#   delta         a 256 MiB file changed by 64 scattered 4 KiB edits, 1 MiB inserted and
#                 512 KiB removed, brought up to date against nginx limited to 12 MB/s per
#                 request, beside zsync and casync (Debian's, over plain HTTP): bytes fetched
#                 (side file and manifest included; zsync's control file, casync's index)
#                 <= 1.5 x zsync's, wall time <= 0.6 x zsync's, peak RSS <= 64 MiB. Median of
#                 the runs, with their spread.
#   delta-8g      peak RSS of a delta pass of an 8 GiB file (a few edits)  <= 64 MiB
# Not part of the test command. BENCH_RUNS (default 5) sets how often each side runs, the two
# sides taking turns; the best time of each side counts (and the highest peak RSS of ours).
# BENCH_ONLY, a space-separated list of "cold-mixed connections rehash cold-small warm memory
# cold-200k warm-200k tls-connect flush-cost resume delta delta-8g", runs only those measurements.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nginx_mirror.sh

runs=${BENCH_RUNS:-5}
only=${BENCH_ONLY:-}
for name in $only; do
  case "$name" in
    cold-mixed | connections | rehash | cold-small | warm | memory | cold-200k | warm-200k | \
      tls-connect | flush-cost | resume | delta | delta-8g) ;;
    *) echo "unknown measurement in BENCH_ONLY: $name" >&2; exit 2 ;;
  esac
done
# wanted <measurement...>: whether any of them is to run.
wanted() {
  [ -z "$only" ] && return 0
  local name
  for name in "$@"; do
    [[ " $only " == *" $name "* ]] && return 0
  done
  return 1
}
build=build/bench

work=$(mktemp -d "${TMPDIR:-/tmp}/talmor-bench-XXXXXX")
cleanup() {
  stop_nginx_mirror
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*" >&2; }

bash scripts/install-deps.sh >&2
if wanted delta; then
  # The tools the delta pass is measured against; nothing of the launcher needs them.
  command -v zsync >/dev/null && command -v casync >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y zsync casync >&2
fi

step "Mirror: nginx over HTTPS with HTTP/2 on loopback"
make_loopback_tls "$work/tls"
mirror="$work/mirror"
mkdir -p "$mirror"
start_nginx_mirror "$work/nginx" "$mirror" "$work/tls" "" 4
base="https://127.0.0.1:$NGINX_PORT/client/"
echo "Mirror: $base" >&2

step "Build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_BUILD_TESTS=OFF \
  -DTALMOR_BUILD_BENCH=ON \
  -DTALMOR_SYNC_BASES="$base" -DTALMOR_TEST_CA_FILE="$work/tls/ca.pem" >&2
cmake --build "$build" >&2
launcher="$build/Talmor.app/Contents/MacOS/Talmor"

step "Corpora"
# make_files <folder> <count> <size> <files per subfolder>: distinct random contents.
make_files() {
  python3 - "$@" <<'PY'
import os, sys
folder, count, size, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for i in range(count):
    sub = os.path.join(folder, "d%03d" % (i // per))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as out:
        out.write(os.urandom(size))
PY
}
corpora=()
if wanted cold-mixed connections rehash; then
  make_files "$work/corpus/mixed/Data/small" 1900 32768 500
  make_files "$work/corpus/mixed/Data/large" 100 5242880 100
  corpora+=(mixed)
fi
if wanted cold-small warm cold-200k warm-200k flush-cost; then
  make_files "$work/corpus/small/Data" 20000 4096 500
  corpora+=(small)
fi
if wanted cold-200k warm-200k; then
  make_files "$work/corpus/large/Data" 200000 1024 782
  corpora+=(large)
fi
if wanted resume; then
  mkdir -p "$work/corpus/resume"
  head -c 67108864 /dev/urandom >"$work/corpus/resume/cut.bin"
  corpora+=(resume)
fi
if wanted memory; then
  mkdir -p "$work/corpus/big2g" "$work/corpus/big200m"
  truncate -s 2G "$work/corpus/big2g/huge.bin"
  truncate -s 200M "$work/corpus/big200m/large.bin"
  corpora+=(big2g big200m)
fi
# talmor-publish takes only a client a launcher could start: each corpus carries the smallest
# one (a real arm64 Main and one file for each data check) besides its own files.
bash tests/fixtures/make_macho.sh "$work/macho" >&2
# add_startable_client <client folder>
add_startable_client() {
  local macos="$1/Main.app/Contents/MacOS"
  mkdir -p "$macos/Data/Local/Eng" "$macos/Data/World1" "$macos/fonts"
  install -m 0755 "$work/macho/main-arm64" "$macos/Main"
  echo text >"$macos/Data/Local/Eng/x.bmd"
  echo terrain >"$macos/Data/World1/terrain.att"
  echo font >"$macos/fonts/a.ttf"
}
for corpus in "${corpora[@]}"; do
  add_startable_client "$work/corpus/$corpus"
done
for corpus in "${corpora[@]}"; do
  "$build/talmor-publish" client "$work/corpus/$corpus" "$mirror" \
    --manifest-name "manifest-$corpus.json" >&2
done

# Every pass reads manifest-macos.json: the corpus under test is put there.
use_corpus() { cp "$mirror/client/manifest-$1.json" "$mirror/client/manifest-macos.json"; }

home="$work/home"
root="$home/Library/Application Support/Talmor"
client="$root/DaZedi"

# One pass of our launcher. --sync ends quietly after a complete pass (with the startable
# client of the corpora), or at the client check where a machine cannot take that client;
# anything else on standard error is a failed pass. The pass's peak RSS in KiB is left in
# $work/rss.
our_pass() {
  local err
  err=$(HOME="$home" /usr/bin/time -f '%M' -o "$work/rss" "$launcher" --sync 2>&1 >/dev/null) ||
    true
  case "$err" in
    "" | "Нужен комплект DaZedi"*) ;;
    *) echo "the pass failed: $err" >&2; exit 1 ;;
  esac
}

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$@"; }

# curl_config <corpus> <output folder>: one url/output pair per distinct object of the corpus.
curl_config() {
  python3 - "$mirror/client/manifest-$1.json" "$base" "$2" <<'PY'
import json, sys
manifest, base, out = sys.argv[1], sys.argv[2], sys.argv[3]
seen = set()
for entry in json.load(open(manifest))["files"]:
    if entry["h"] in seen:
        continue
    seen.add(entry["h"])
    print('url = "%so/%s"\noutput = "%s/%s"' % (base, entry["h"], out, entry["h"]))
PY
}

curl_fetch() {
  rm -rf "$work/curl-out"
  mkdir -p "$work/curl-out"
  curl --parallel --parallel-max 8 --http2 --cacert "$work/tls/ca.pem" -sS -f \
    --no-progress-meter -K "$work/curl-$1.conf" 2>"$work/curl.err" ||
    { cat "$work/curl.err" >&2; exit 1; }
}

# side_by_side <prepare> <ours> <theirs...>: runs our command and theirs in turn, $runs times
# each, `prepare` before each of ours, so that a change in the machine's load hits both sides
# alike. Prints the best wall time of each side and the highest peak RSS of ours (KiB).
side_by_side() {
  local prepare=$1 ours=$2 i start end rss=0
  shift 2
  local our_times=() their_times=()
  for i in $(seq "$runs"); do
    $prepare
    start=$(now); $ours; end=$(now)
    our_times+=("$(elapsed "$start" "$end")")
    rss=$(( $(tail -n 1 "$work/rss") > rss ? $(tail -n 1 "$work/rss") : rss ))
    start=$(now); "$@"; end=$(now)
    their_times+=("$(elapsed "$start" "$end")")
  done
  python3 -c "import sys; print(min(map(float, sys.argv[1].split())), min(map(float, sys.argv[2].split())))" \
    "${our_times[*]}" "${their_times[*]}"
  echo "$rss"
}

results=()
# record_rss <name> <KiB> <KiB of the 20,000-file pass>: the 64 MiB and the 1.5 x targets.
record_rss() {
  local verdict
  verdict=$(python3 -c "import sys; a, b = int(sys.argv[1]), int(sys.argv[2]); print('ok' if a <= 65536 and a <= 1.5 * b else 'MISSED')" "$2" "$3")
  results+=("$(printf '%-12s peak %6d KiB  20,000 files %6d KiB  target <= 65536 KiB and <= 1.5 x  %s' "$1" "$2" "$3" "$verdict")")
  echo "${results[-1]}" >&2
}

# record <name> <ours> <theirs> <target>
record() {
  local ratio verdict
  ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$2" "$3")
  verdict=$(python3 -c "import sys; print('ok' if float(sys.argv[1]) <= float(sys.argv[2]) else 'MISSED')" "$ratio" "$4")
  results+=("$(printf '%-12s ours %8ss  theirs %8ss  ratio %5s  target <= %-5s %s' "$1" "$2" "$3" "$ratio" "$4" "$verdict")")
  echo "${results[-1]}" >&2
}

fresh_home() { rm -rf "$home"; mkdir -p "$home"; }
drop_index() { rm -f "$root/sync-index.json"; }

for corpus in "${corpora[@]}"; do
  [ "$corpus" = mixed ] || [ "$corpus" = small ] || continue
  curl_config "$corpus" "$work/curl-out" >"$work/curl-$corpus.conf"
done

if wanted cold-mixed; then
  step "Cold pass, mixed corpus"
  use_corpus mixed
  times=$(side_by_side fresh_home our_pass curl_fetch mixed)
  read -r ours theirs <<<"$times"
  record "cold mixed" "$ours" "$theirs" 1.0
fi

connections=
if wanted connections; then
  step "TLS connections of one cold mixed pass"
  use_corpus mixed
  fresh_home
  : >"$NGINX_ACCESS_LOG"
  our_pass
  connections=$(awk '{print $1}' "$NGINX_ACCESS_LOG" | sort -u | wc -l)
  echo "connections: $connections" >&2
fi

if wanted rehash; then
  step "Rehash pass, mixed corpus present without an index"
  use_corpus mixed
  [ -d "$client" ] || { fresh_home; our_pass; }
  files_list="$work/mixed-files"
  (cd "$client" && find . -type f -print0) >"$files_list"
  rehash_openssl() { (cd "$client" && xargs -0 openssl dgst -sha256 <"$files_list" >/dev/null); }
  times=$(side_by_side drop_index our_pass rehash_openssl)
  read -r ours theirs <<<"$times"
  record "rehash" "$ours" "$theirs" 0.35
fi

list_tree() { find "$client" -type f -printf '%s %T@\n' >/dev/null; }
cold_small_rss=
warm_small_rss=
if wanted cold-small; then
  step "Cold pass, 20,000 small files"
  use_corpus small
  times=$(side_by_side fresh_home our_pass curl_fetch small)
  read -r ours theirs <<<"$times"
  cold_small_rss=$(tail -n 1 <<<"$times")
  record "cold small" "$ours" "$theirs" 0.6
fi

if wanted warm; then
  step "Warm pass, 20,000 small files with the index"
  use_corpus small
  # The first pass brings the tree and the index up to date (a fresh one when the cold small
  # pass did not run before).
  wanted cold-small || fresh_home
  our_pass
  times=$(side_by_side true our_pass list_tree)
  read -r ours theirs <<<"$times"
  warm_small_rss=$(tail -n 1 <<<"$times")
  record "warm" "$ours" "$theirs" 0.8
fi

if wanted cold-200k warm-200k; then
  # The 20,000-file figures that the 200,000-file ones are held against, when not measured
  # above: one cold pass and one warm pass.
  use_corpus small
  if [ -z "$cold_small_rss" ]; then
    fresh_home; our_pass; cold_small_rss=$(tail -n 1 "$work/rss")
  fi
  if [ -z "$warm_small_rss" ]; then
    our_pass; our_pass; warm_small_rss=$(tail -n 1 "$work/rss")
  fi
  use_corpus large
  step "Cold pass, 200,000 files of 1 KiB"
  fresh_home
  start=$(now); our_pass; end=$(now)
  echo "cold pass of 200,000 files: $(elapsed "$start" "$end") s" >&2
  wanted cold-200k && record_rss "cold 200k" "$(tail -n 1 "$work/rss")" "$cold_small_rss"
  if wanted warm-200k; then
    step "Warm pass, 200,000 files with the index"
    times=$(side_by_side true our_pass list_tree)
    read -r ours theirs <<<"$times"
    record "warm 200k" "$ours" "$theirs" 0.8
    record_rss "warm 200k" "$(tail -n 1 <<<"$times")" "$warm_small_rss"
  fi
fi

# Bytes the mirror sent since its log was last emptied.
sent_bytes() { awk '{ sum += $4 } END { print sum + 0 }' "$NGINX_ACCESS_LOG"; }

# make_changed <old> <new> <size> <edits> <insert> <remove>: a file of random bytes and a new
# version of it with `edits` scattered 4 KiB edits, `insert` bytes inserted and `remove` bytes
# removed, each at a random place (the same places every run).
make_changed() {
  python3 - "$@" <<'PY'
import random, sys
old, new, size, edits, insert, remove = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
rng = random.Random(20)
data = None
if size <= (1 << 30):
    data = bytearray()
    while len(data) < size:
        data += rng.randbytes(min(1 << 20, size - len(data)))
if data is None:
    # Large files: zeros (sparse) with random pieces, which the changes touch.
    with open(old, "wb") as out:
        out.truncate(size)
    data_len = size
else:
    with open(old, "wb") as out:
        out.write(data)
    data_len = len(data)
if data is not None:
    for offset in sorted(rng.sample(range(data_len - 4096), edits)):
        data[offset:offset + 4096] = rng.randbytes(4096)
    at = rng.randrange(len(data))
    data[at:at] = rng.randbytes(insert)
    at = rng.randrange(len(data) - remove)
    del data[at:at + remove]
    with open(new, "wb") as out:
        out.write(data)
else:
    import shutil
    shutil.copyfile(old, new)
    with open(new, "r+b") as out:
        for offset in sorted(rng.sample(range(size - 4096), edits)):
            out.seek(offset)
            out.write(rng.randbytes(4096))
PY
}

# Restarts the mirror on its port, with `rate` bytes per second per reply (empty: no limit) and
# the plain HTTP port, if given.
restart_mirror() {
  local port=$NGINX_PORT
  stop_nginx_mirror
  NGINX_LIMIT_RATE=$1 NGINX_HTTP_PORT=${2:-} start_nginx_mirror "$work/nginx" "$mirror" \
    "$work/tls" "$port" 4
}

# delta_runs <name> <old> <new>: our pass against zsync and casync, taking turns, $runs times;
# prints the medians and spreads, and leaves the ratios, our peak RSS and the medians of bytes
# and wall times in $work/<name>/summary. (Not to be run in a subshell: it restarts the mirror.)
delta_runs() {
  local name=$1 old=$2 new=$3 http_port i start end
  http_port=$(free_loopback_port)
  local target="$client/$(basename "$new")"
  local plain="http://127.0.0.1:$http_port/delta"
  mkdir -p "$mirror/delta/store"
  cp "$new" "$mirror/delta/new.bin"
  (cd "$mirror/delta" && zsyncmake -u new.bin -o new.bin.zsync new.bin >&2)
  casync make --store="$mirror/delta/store" "$mirror/delta/new.caibx" "$new" >&2
  mkdir -p "$work/$name/old" "$work/$name/new"
  cp "$old" "$work/$name/old/$(basename "$new")"
  add_startable_client "$work/$name/old"
  add_startable_client "$work/$name/new"
  "$build/talmor-publish" client "$work/$name/old" "$mirror" --manifest-name "manifest-$name-old.json" >&2
  cp "$new" "$work/$name/new/$(basename "$new")"
  "$build/talmor-publish" client "$work/$name/new" "$mirror" --manifest-name "manifest-$name.json" >&2
  # The player has the old version.
  fresh_home
  use_corpus "$name-old"
  our_pass
  restart_mirror 12000000 "$http_port"
  local seed="$work/$name/seed" out="$work/$name/out" rows="$work/$name/rows"
  : >"$rows"
  for i in $(seq "$runs"); do
    cp "$old" "$target"
    use_corpus "$name"
    : >"$NGINX_ACCESS_LOG"
    start=$(now); our_pass; end=$(now)
    cmp -s "$new" "$target" || { echo "our pass did not give the new file" >&2; exit 1; }
    printf 'ours %s %s %s\n' "$(sent_bytes)" "$(elapsed "$start" "$end")" "$(tail -n 1 "$work/rss")" >>"$rows"

    rm -rf "$seed" "$out"; mkdir -p "$seed"; cp "$old" "$seed/old.bin"
    : >"$NGINX_ACCESS_LOG"
    start=$(now)
    (cd "$seed" && zsync -q -i old.bin -o new.bin "$plain/new.bin.zsync" >&2)
    end=$(now)
    cmp -s "$new" "$seed/new.bin" || { echo "zsync did not give the new file" >&2; exit 1; }
    printf 'zsync %s %s 0\n' "$(sent_bytes)" "$(elapsed "$start" "$end")" >>"$rows"

    : >"$NGINX_ACCESS_LOG"
    start=$(now)
    casync extract --seed="$seed/old.bin" --store="$plain/store" "$plain/new.caibx" "$out" >&2
    end=$(now)
    cmp -s "$new" "$out" || { echo "casync did not give the new file" >&2; exit 1; }
    printf 'casync %s %s 0\n' "$(sent_bytes)" "$(elapsed "$start" "$end")" >>"$rows"
  done
  restart_mirror ""
  python3 - "$rows" >"$work/$name/summary" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tool, sent, wall, rss = line.split()
    rows.setdefault(tool, []).append((int(sent), float(wall), int(rss)))
def median(tool, i):
    return statistics.median(r[i] for r in rows[tool])
def spread(tool, i):
    values = [r[i] for r in rows[tool]]
    return min(values), max(values)
for tool in ("ours", "zsync", "casync"):
    (b0, b1), (w0, w1) = spread(tool, 0), spread(tool, 1)
    print("%-7s bytes %9d (%d..%d)  wall %6.2fs (%.2f..%.2f)" % (
        tool, median(tool, 0), b0, b1, median(tool, 1), w0, w1), file=sys.stderr)
bytes_ratio = median("ours", 0) / median("zsync", 0)
wall_ratio = median("ours", 1) / median("zsync", 1)
rss = max(r[2] for r in rows["ours"])
print("%.2f %.2f %d %d %d %d %.2f %.2f %.2f" % (
    bytes_ratio, wall_ratio, rss, median("ours", 0), median("zsync", 0), median("casync", 0),
    median("ours", 1), median("zsync", 1), median("casync", 1)))
PY
}

if wanted delta; then
  step "Delta pass, 256 MiB file, against zsync and casync"
  make_changed "$work/delta-old.bin" "$work/delta-new.bin" 268435456 64 1048576 524288
  delta_runs delta "$work/delta-old.bin" "$work/delta-new.bin"
  read -r bytes_ratio wall_ratio delta_rss ours_b zsync_b casync_b ours_w zsync_w casync_w \
    <"$work/delta/summary"
  results+=("$(printf '%-12s bytes ours %d  zsync %d  casync %d  ratio %s  target <= 1.5  %s' \
    delta "$ours_b" "$zsync_b" "$casync_b" "$bytes_ratio" \
    "$(python3 -c "import sys; print('ok' if float(sys.argv[1]) <= 1.5 else 'MISSED')" "$bytes_ratio")")")
  results+=("$(printf '%-12s wall  ours %ss  zsync %ss  casync %ss  ratio %s  target <= 0.6  %s' \
    delta "$ours_w" "$zsync_w" "$casync_w" "$wall_ratio" \
    "$(python3 -c "import sys; print('ok' if float(sys.argv[1]) <= 0.6 else 'MISSED')" "$wall_ratio")")")
  results+=("$(printf '%-12s peak %6d KiB  target <= 65536 KiB  %s' delta "$delta_rss" \
    "$([ "$delta_rss" -le 65536 ] && echo ok || echo MISSED)")")
  printf '%s\n' "${results[@]: -3}" >&2
fi

if wanted delta-8g; then
  step "Delta pass, 8 GiB file: peak memory"
  make_changed "$work/delta8-old.bin" "$work/delta8-new.bin" 8589934592 16 0 0
  mkdir -p "$work/delta8/old" "$work/delta8/new"
  mv "$work/delta8-old.bin" "$work/delta8/old/huge.bin"
  mv "$work/delta8-new.bin" "$work/delta8/new/huge.bin"
  add_startable_client "$work/delta8/old"
  add_startable_client "$work/delta8/new"
  "$build/talmor-publish" client "$work/delta8/old" "$mirror" --manifest-name manifest-delta8-old.json >&2
  "$build/talmor-publish" client "$work/delta8/new" "$mirror" --manifest-name manifest-delta8.json >&2
  rm -rf "$work/delta8/old" "$work/delta8/new"
  fresh_home
  use_corpus delta8-old; our_pass
  use_corpus delta8
  : >"$NGINX_ACCESS_LOG"
  our_pass
  [ "$(stat -c %s "$client/huge.bin")" = 8589934592 ] || { echo "the 8 GiB delta pass failed" >&2; exit 1; }
  delta8_rss=$(tail -n 1 "$work/rss")
  results+=("$(printf '%-12s peak %6d KiB, %d bytes fetched  target <= 65536 KiB  %s' delta-8g \
    "$delta8_rss" "$(sent_bytes)" "$([ "$delta8_rss" -le 65536 ] && echo ok || echo MISSED)")")
  echo "${results[-1]}" >&2
  fresh_home
  rm -rf "$work/delta8"
fi

if wanted resume; then
  step "A download cut off half way, then the next pass (nginx at 12 MB/s)"
  use_corpus resume
  object=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['files'][0]['h'])" \
    "$mirror/client/manifest-resume.json")
  size=$(stat -c %s "$work/corpus/resume/cut.bin")
  stop_nginx_mirror
  NGINX_LIMIT_RATE=12m start_nginx_mirror "$work/nginx" "$mirror" "$work/tls" "$NGINX_PORT" 4
  fractions=()
  for i in $(seq "$runs"); do
    fresh_home
    HOME="$home" "$launcher" --sync >/dev/null 2>&1 &
    pass_pid=$!
    part="$client/.talmor-part-$object"
    until [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge $((size / 2)) ]; do
      kill -0 "$pass_pid" 2>/dev/null || { echo "the pass ended before half the object" >&2; exit 1; }
      sleep 0.02
    done
    kill -KILL "$pass_pid"
    wait "$pass_pid" 2>/dev/null || true
    # nginx logs the cut-off request once it notices the connection gone; only then does the
    # log start afresh for the next pass.
    for _ in $(seq 500); do
      grep -q " /client/o/$object\$" "$NGINX_ACCESS_LOG" && break
      sleep 0.02
    done
    : >"$NGINX_ACCESS_LOG"
    our_pass
    cmp -s "$client/cut.bin" "$work/corpus/resume/cut.bin" || { echo "resumed file differs" >&2; exit 1; }
    fetched=$(awk -v uri="/client/o/$object" '$5 == uri { sum += $4 } END { print sum + 0 }' \
      "$NGINX_ACCESS_LOG")
    fractions+=("$(python3 -c "import sys; print('%.3f' % (int(sys.argv[1]) / int(sys.argv[2])))" "$fetched" "$size")")
  done
  stop_nginx_mirror
  start_nginx_mirror "$work/nginx" "$mirror" "$work/tls" "$NGINX_PORT" 4
  results+=("$(python3 - "${fractions[@]}" <<'PY'
import statistics, sys
values = sorted(map(float, sys.argv[1:]))
median = statistics.median(values)
print('%-12s fetched after the cut: median %.3f of the object (%.3f to %.3f)  target <= 0.6  %s'
      % ('resume', median, values[0], values[-1], 'ok' if median <= 0.6 else 'MISSED'))
PY
)")
  echo "${results[-1]}" >&2
fi

tls_report=""
if wanted tls-connect; then
  step "New TLS connections, the system's trust in a PEM bundle"
  tls_report=$("$build/talmor-bench-tls" "$work/tls/ca.pem" "$work/tls/server.pem" \
    "$work/tls/server.key" /etc/ssl/certs/ca-certificates.crt 200 "$runs")
  echo "$tls_report" >&2
fi

if wanted flush-cost; then
  step "What the flushes cost: cold and warm pass, 20,000 small files"
  # The same launcher with its flushes made no-ops, so that only they differ.
  cat >"$work/no_flush.c" <<'C'
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int sync_file_range(int fd, long long offset, long long count, unsigned flags) {
  (void)fd; (void)offset; (void)count; (void)flags; return 0;
}
C
  cc -shared -fPIC -O2 -o "$work/no_flush.so" "$work/no_flush.c"
  unflushed_pass() { LD_PRELOAD="$work/no_flush.so" our_pass; }
  # paired <prepare> <a> <b>: a and b in turn, $runs times each, `prepare` before each run;
  # prints the median and the spread (max - min) of each side.
  paired() {
    local prepare=$1 a=$2 b=$3 i start end a_times=() b_times=()
    for i in $(seq "$runs"); do
      $prepare; start=$(now); $a; end=$(now); a_times+=("$(elapsed "$start" "$end")")
      $prepare; start=$(now); $b; end=$(now); b_times+=("$(elapsed "$start" "$end")")
    done
    python3 -c "
import statistics, sys
a, b = [list(map(float, x.split())) for x in sys.argv[1:3]]
print('%.3f %.3f %.3f %.3f' % (statistics.median(a), max(a) - min(a), statistics.median(b), max(b) - min(b)))" \
      "${a_times[*]}" "${b_times[*]}"
  }
  # record_cost <name> <median flushed> <spread> <median unflushed> <spread>
  record_cost() {
    results+=("$(printf '%-12s flushed %7ss (spread %ss)  unflushed %7ss (spread %ss)  cost %+.0f%%' \
      "$1" "$2" "$3" "$4" "$5" "$(python3 -c "import sys; print((float(sys.argv[1]) / float(sys.argv[2]) - 1) * 100)" "$2" "$4")")")
    echo "${results[-1]}" >&2
  }
  use_corpus small
  read -r a sa b sb <<<"$(paired fresh_home our_pass unflushed_pass)"
  record_cost "flush cold" "$a" "$sa" "$b" "$sb"
  fresh_home; our_pass
  read -r a sa b sb <<<"$(paired true our_pass unflushed_pass)"
  record_cost "flush warm" "$a" "$sa" "$b" "$sb"
fi

if ! wanted memory; then
  printf '\nResults (best of %d runs each, taking turns; ratios ours/theirs):\n' "$runs"
  [ "${#results[@]}" -eq 0 ] || printf '%s\n' "${results[@]}"
  [ -z "$tls_report" ] || printf '%s\n' "$tls_report"
  [ -z "$connections" ] || printf '%-12s %d distinct connections  target <= 8  %s\n' \
    "connections" "$connections" "$([ "$connections" -le 8 ] && echo ok || echo MISSED)"
  exit 0
fi

step "Peak memory"
peak_rss_kib() {
  use_corpus "$1"
  fresh_home
  /usr/bin/time -f '%M' -o "$work/rss" env HOME="$home" "$launcher" --sync >/dev/null 2>&1 || true
  [ -f "$client/$2" ] || { echo "the $1 pass failed" >&2; exit 1; }
  tail -n 1 "$work/rss"
}
rss_2g=$(peak_rss_kib big2g huge.bin)
rss_200m=$(peak_rss_kib big200m large.bin)
fresh_home

memory_verdict=$(python3 -c "import sys; a, b = int(sys.argv[1]), int(sys.argv[2]); print('ok' if a <= 65536 and a <= b + 1024 else 'MISSED')" "$rss_2g" "$rss_200m")

printf '\nResults (best of %d runs each, taking turns; ratios ours/theirs):\n' "$runs"
[ "${#results[@]}" -eq 0 ] || printf '%s\n' "${results[@]}"
[ -z "$tls_report" ] || printf '%s\n' "$tls_report"
[ -z "$connections" ] || printf '%-12s %d distinct connections  target <= 8  %s\n' \
  "connections" "$connections" "$([ "$connections" -le 8 ] && echo ok || echo MISSED)"
printf '%-12s 2 GiB file: %d KiB, 200 MiB file: %d KiB  target <= 65536 KiB and no more than for 200 MiB  %s\n' \
  "memory" "$rss_2g" "$rss_200m" "$memory_verdict"
