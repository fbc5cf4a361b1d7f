#!/usr/bin/env bash
# The launcher's main job on an embedded default, all on loopback: builds a sample game client,
# publishes it with talmor-publish, serves it with nginx over HTTPS with HTTP/2 (a certificate
# made on the fly), builds the launcher against that mirror and a stand-in game server, then
# asks for the server's status, synchronises twice (the second pass fetches nothing), tries to
# play, and runs the interface mode until its exit route ends it, in a throw-away home folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/nginx_mirror.sh

build=build/demo
server_address=127.0.0.1
server_channels=3

# Everything started or made here is stopped or removed on every way out.
server_pid=""
launcher_pid=""
work=$(mktemp -d "${TMPDIR:-/tmp}/talmor-demo-XXXXXX")
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  stop_nginx_mirror
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "Dependencies"
bash scripts/install-deps.sh

step "Mirror: nginx over HTTPS with HTTP/2 on loopback, certificate made on the fly"
make_loopback_tls "$work/tls"
mkdir -p "$work/mirror"
start_nginx_mirror "$work/nginx" "$work/mirror" "$work/tls"
mirror_base="https://127.0.0.1:$NGINX_PORT/client/"
echo "Mirror: $mirror_base (serving the mirror root $work/mirror)"

step "Build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_BUILD_TESTS=OFF \
  -DTALMOR_SERVER_IP="$server_address" -DTALMOR_SYNC_BASES="$mirror_base" \
  -DTALMOR_TEST_CA_FILE="$work/tls/ca.pem"
cmake --build "$build"
launcher="$build/Talmor.app/Contents/MacOS/Talmor"
echo "Launcher: $launcher"

step "Sample game client, published with talmor-publish"
client="$work/client"
macos="$client/Main.app/Contents/MacOS"
bash tests/fixtures/make_macho.sh "$work/macho" >/dev/null
mkdir -p "$macos/Data/Local/Eng" "$macos/Data/World1" "$macos/fonts"
install -m 0755 "$work/macho/main-arm64" "$macos/Main"
printf 'Talmor sample text\n' >"$macos/Data/Local/Eng/x.bmd"
head -c 2000000 /dev/urandom >"$macos/Data/World1/terrain.att"
head -c 300000 /dev/urandom >"$macos/Data/World1/objects.att"
head -c 150000 /dev/urandom >"$macos/fonts/a.ttf"
(cd "$client" && find . -type f | sort)
"$build/talmor-publish" client "$client" "$work/mirror"

step "The mirror checked from outside, as every launcher sees it"
"$build/talmor-publish" check "$mirror_base" --ca-file "$work/tls/ca.pem"

# The launcher finds its game folder in the home folder; this one is thrown away at the end.
export HOME="$work/home"
mkdir -p "$HOME"

step "Stand-in game server on $server_address:44406 with $server_channels channels"
"$build/talmor-gameserver" --listen "$server_address" --channels "$server_channels" \
  >"$work/gameserver.out" &
server_pid=$!
for _ in $(seq 50); do
  grep -q '^listening' "$work/gameserver.out" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the game server did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^listening' "$work/gameserver.out" || { echo "the game server is not listening" >&2; exit 1; }
cat "$work/gameserver.out"

step "Server status (--diagnose)"
"$launcher" --diagnose

step "Synchronise (--sync): the first pass fetches every file"
"$launcher" --sync

step "Synchronise again (--sync): nothing has changed, nothing is fetched"
"$launcher" --sync

step "Play (--play): synchronise silently, check the client, start it"
play_status=0
"$launcher" --play || play_status=$?
if [ "$play_status" -ne 0 ] && [ "$(uname -s)" != Darwin ]; then
  echo "(expected here: the client is an arm64 Mach-O program for macOS, which $(uname -s)" \
    "on $(uname -m) cannot execute; on a Mac with Apple silicon the same command starts it" \
    "with: connect /u$server_address /p44406)"
elif [ "$play_status" -ne 0 ]; then
  exit "$play_status"
fi

step "Interface mode: the page on a loopback port under a secret path"
# A HOME of its own, so the game folder and the window's profile go away with the demo.
demo_home="$work/home"
mkdir -p "$demo_home"
if [ -x /usr/bin/chromium ]; then
  # Chromium refuses to start as root without --no-sandbox, which the launcher never passes.
  wrapper="$demo_home/Applications/Chromium.app/Contents/MacOS/Chromium"
  mkdir -p "$(dirname "$wrapper")"
  cat >"$wrapper" <<'WRAPPER'
#!/bin/sh
if [ "$(id -u)" = 0 ]; then exec /usr/bin/chromium --no-sandbox "$@"; fi
exec /usr/bin/chromium "$@"
WRAPPER
  chmod 755 "$wrapper"
  echo "Browser: a wrapper in the demo HOME's Applications folder that starts /usr/bin/chromium"
  echo "  with the launcher's eight arguments, adding --no-sandbox only when running as root."
  echo "  Without a display Chromium ends at once, and the launcher keeps serving."
fi
HOME="$demo_home" "$launcher" >"$work/interface.out" 2>"$work/interface.err" &
launcher_pid=$!
url=""
for _ in $(seq 100); do
  url=$(head -n 1 "$work/interface.out")
  [ -n "$url" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/interface.err" >&2; echo "no URL was printed" >&2; exit 1; }
echo "URL: $url"
origin=${url%/*/}
page_post() { curl -s --max-time 10 -X POST -H "Origin: $origin" -H "X-Talmor: 1" "$url$1"; }
echo "GET of ping, without the page's headers: $(curl -s --max-time 10 "${url}ping")"
for _ in 1 2 3 4 5; do
  echo "progress: $(page_post progress)"
  sleep 1
done
echo "exit: $(page_post exit)"
status=""
for _ in $(seq 50); do
  if ! kill -0 "$launcher_pid" 2>/dev/null; then
    status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=""
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || { echo "the launcher did not end after exit" >&2; exit 1; }
echo "The launcher ended with exit status $status."
