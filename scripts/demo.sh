#!/usr/bin/env bash
# The launcher's main job on an embedded default: builds the launcher against a stand-in game
# server on loopback, starts that server and asks the launcher for the server's status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_BUILD_TESTS=OFF \
  -DTALMOR_SERVER_IP=127.0.0.1
cmake --build "$build"

launcher="$build/Talmor.app/Contents/MacOS/Talmor"
echo "Launcher: $launcher"
"$launcher" --diagnose || true
