#!/usr/bin/env bash
# Builds the launcher and runs the whole test suite twice: a normal build, and a build under
# AddressSanitizer + UndefinedBehaviorSanitizer, then a short run of every fuzz target. A third
# build under ThreadSanitizer runs the tests whose code runs tasks side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/lib/brew_env.sh

jobs=$(getconf _NPROCESSORS_ONLN)
# Many tests run real servers and processes side by side on a loaded machine; a test that fails
# is run once more, and both its runs are shown, so a fault that only timing exposes stays
# visible in the log without failing the whole run on one unlucky schedule.
retry="--repeat until-pass:2"
run_suite() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_SANITIZE="$sanitize"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 $retry)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The tests that ThreadSanitizer runs (a ctest -R pattern): add a suite here when its code
# starts tasks or shares state between them.
TSAN_TESTS='^(SyncPassTest|SyncModeTest|HandOverTest|ProgressStateTest|ControlServerTest|'\
'HttpServiceTest|IdleWatchdogTest|BrowserWindowTest|InterfaceModeTest|BurstTest|'\
'LoadedControlTest|StalledMirrorTest|SilentMirrorTest|DownloadResumeTest|ResumedSyncTest|'\
'MirrorRequestTest|TransportTest|DownloadTest|LocalIndexTest|'\
'PublishCheckTest|PublishInServiceTest|TrustStoreTest|SyncPowerCutTest|PassLockTest|'\
'DeltaDownloadTest|BlockMatcherTest|LocalCopiesPassTest)\.'

run_tsan_suite() {
  local dir=build/tsan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALMOR_SANITIZE=thread
  # Only what those tests run: the test binary pulls in the launchers and tools it needs.
  cmake --build "$dir" -j "$jobs" --target talmor_tests
  local suppressions=$PWD/scripts/tsan-suppressions.txt
  (cd "$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions \
    ctest --output-on-failure -j "$jobs" --timeout 600 $retry -R "$TSAN_TESTS")
}

run_suite build/test ""
# The launcher as a Mac with Apple silicon gets it, cross-built (the libraries come from a cache
# outside the clone after the first run) and checked; on a Mac the suites above are that build.
if [ "$(uname -s)" != Darwin ]; then
  TALMOR_HOST_BUILD=build/test bash scripts/build-macos.sh
  bash scripts/lib/check_macos_build.sh build/macos build/test
fi
run_suite build/asan address
# Every fuzz target for a few thousand inputs from its seeds (scripts/fuzz.sh <seconds> by hand).
bash scripts/fuzz.sh
run_tsan_suite
