#!/usr/bin/env bash
# scripts/build-macos.sh refuses a build folder whose cache still holds TALMOR_TEST_CA_FILE
# unless the run names it, before it builds or installs anything. Runs a copy of the scripts
# in a folder of its own, so no real build folder is touched.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/scripts" "$work/"
# Stand-ins that record being reached: the refusal must come before either.
mkdir -p "$work/build/macos"
printf '#!/bin/sh\necho reached >"%s/reached"\nexit 1\n' "$work" >"$work/scripts/install-deps.sh"
echo "TALMOR_TEST_CA_FILE:FILEPATH=/tmp/demo/ca.pem" >"$work/build/macos/CMakeCache.txt"

if err=$(bash "$work/scripts/build-macos.sh" 2>&1); then
  echo "FAIL: a cached TALMOR_TEST_CA_FILE was not refused" >&2
  exit 1
fi
case $err in
  *"still holds TALMOR_TEST_CA_FILE=/tmp/demo/ca.pem"*) ;;
  *) echo "FAIL: unexpected refusal: $err" >&2; exit 1 ;;
esac
[ ! -e "$work/reached" ] || { echo "FAIL: install-deps.sh ran before the refusal" >&2; exit 1; }

# Named on the command line it goes on (here into the stand-in, which ends the run).
bash "$work/scripts/build-macos.sh" -DTALMOR_TEST_CA_FILE=/tmp/demo/ca.pem >/dev/null 2>&1 || true
[ -e "$work/reached" ] || { echo "FAIL: a named TALMOR_TEST_CA_FILE was refused" >&2; exit 1; }
echo "ok"
