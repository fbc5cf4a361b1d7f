#!/usr/bin/env bash
# Builds the macOS bundle of one commit twice, from two copies of it in two folders of different
# length, each with its libraries built afresh in a cache of its own, and compares the two
# executables byte for byte. It builds the libraries twice (about 15 minutes on 2 cores each),
# so it is run by hand, not by scripts/test.sh.
# Usage: bash scripts/check-reproducible.sh [<commit> [<work folder>]]
#   <commit>       what to build (HEAD when left out)
#   <work folder>  where the copies and caches go (a new folder under ${TMPDIR:-/tmp} when left
#                  out); a second run with the same folder reuses the caches
# TALMOR_REPRO_CORES="0,1 2,3" runs both builds at once, each pinned to its own cores (taskset);
# otherwise they run one after the other.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/talmor-reproducible.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
repository=$PWD
echo "checking $commit in $work"

# build <name> [<cores>]: a fresh copy of the commit in <work>/<name>/src, its cache
# <work>/<name>/cache.
build() {
  local name=$1 started=$SECONDS
  local -a pin=()
  [ -z "${2:-}" ] || pin=(taskset -c "$2")
  rm -rf "$work/$name/src"
  mkdir -p "$work/$name/src" "$work/$name/cache"
  git -C "$repository" archive "$commit" | tar -x -C "$work/$name/src"
  if TALMOR_MACOS_CACHE="$work/$name/cache" "${pin[@]}" bash "$work/$name/src/scripts/build-macos.sh" \
    >"$work/$name/build.log" 2>&1; then
    echo "$name: built in $((SECONDS - started)) s ($(grep -o 'libraries built in [0-9]* s' \
      "$work/$name/build.log" || echo 'libraries reused'))"
  else
    echo "$name: the build failed; its log is $work/$name/build.log" >&2
    return 1
  fi
}

first=one second=second-copy
read -r -a cores <<<"${TALMOR_REPRO_CORES:-}"
if [ "${#cores[@]}" -eq 2 ]; then
  build "$first" "${cores[0]}" &
  pid=$!
  build "$second" "${cores[1]}" || { wait "$pid" || true; exit 1; }
  wait "$pid"
else
  build "$first"
  build "$second"
fi

failed=0
for file in Contents/MacOS/Talmor Contents/Info.plist Contents/Resources/Talmor.icns \
  Contents/_CodeSignature/CodeResources; do
  a=$work/$first/src/build/macos/Talmor.app/$file
  b=$work/$second/src/build/macos/Talmor.app/$file
  if cmp -s "$a" "$b"; then
    echo "same  $file ($(stat -c %s "$a") bytes, sha256 $(sha256sum <"$a" | cut -c1-16))"
  else
    failed=1
    echo "DIFFERENT $file ($(stat -c %s "$a") and $(stat -c %s "$b") bytes);" \
      "$(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes differ, the first at:"
    cmp -l "$a" "$b" 2>/dev/null | head -n 5
  fi
done
exit "$failed"
