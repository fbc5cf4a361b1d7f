#!/usr/bin/env bash
# Builds the launcher and runs the whole test suite twice: a normal build, and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer, then a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_SANITIZE="$sanitize"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_suite build/test ""
run_suite build/asan address
# Every fuzz target for a few thousand inputs from its seeds (scripts/fuzz.sh <seconds> by hand).
bash scripts/fuzz.sh
