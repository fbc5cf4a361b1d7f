#!/usr/bin/env bash
# The launcher's main job on an embedded default: builds the launcher against a stand-in game
# server on loopback, starts that server and asks the launcher for the server's status.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/demo
server_address=127.0.0.1
server_channels=3

# Everything started or made here is stopped or removed on every way out.
server_pid=""
work=$(mktemp -d "${TMPDIR:-/tmp}/talmor-demo-XXXXXX")
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }

step "Dependencies"
bash scripts/install-deps.sh

step "Build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_BUILD_TESTS=OFF \
  -DTALMOR_SERVER_IP="$server_address"
cmake --build "$build"
launcher="$build/Talmor.app/Contents/MacOS/Talmor"
echo "Launcher: $launcher"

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
