#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each on its seed corpus.
# With an argument, each target runs for that many seconds; without one, a short smoke run of
# a fixed number of inputs (FUZZ_RUNS, 5000 by default), as scripts/test.sh does in CI. New
# inputs go to build/fuzz/corpus/<target>, never into the seeds; a crashing input is written
# to build/fuzz/crash-<target>-* and stops the script. FUZZ_BUILD names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
build=${FUZZ_BUILD:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALMOR_FUZZ=ON -DTALMOR_BUILD_TESTS=OFF

targets=()
executables=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  targets+=("$name")
  executables+=("talmor-fuzz-${name//_/-}")
done
cmake --build "$build" -j "$(getconf _NPROCESSORS_ONLN)" --target "${executables[@]}"

if [ -n "$seconds" ]; then
  limit=(-max_total_time="$seconds")
else
  limit=(-runs="${FUZZ_RUNS:-5000}")
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The archive and Mach-O targets write every input to a scratch folder: in memory where the
# system offers it (ten times faster than a disk), removed at the end even after a crash.
scratch_parent=$build
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_parent=/dev/shm; fi
TMPDIR=$(mktemp -d "$scratch_parent/talmor-fuzz.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
for name in "${targets[@]}"; do
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "== $name"
  "$build/fuzz/talmor-fuzz-${name//_/-}" "${limit[@]}" -max_len=4096 -timeout=10 \
    -artifact_prefix="$build/crash-$name-" -print_final_stats=1 \
    "$work" "fuzz/corpus/$name"
done
