#!/usr/bin/env bash
# Checks the outputs of scripts/build-macos.sh, twice over where it matters: with our own
# Mach-O reader (MacosBuildTest in the test binary of <linux build>) and with LLVM's objdump.
# Usage: check_macos_build.sh <macos build folder> <linux build folder with talmor_tests>
set -euo pipefail

build=$(cd "${1:?usage: check_macos_build.sh <macos build> <linux build>}" && pwd)
tests=${2:?usage: check_macos_build.sh <macos build> <linux build>}
executable=$build/Talmor.app/Contents/MacOS/Talmor
here=$(cd "$(dirname "$0")" && pwd)
objdump=$(command -v llvm-objdump || ls /usr/lib/llvm-*/bin/llvm-objdump | tail -n1)
failed=0

check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
}

headers=$("$objdump" --macho --private-headers "$executable")
dylibs=$("$objdump" --macho --dylibs-used "$executable" | tail -n +2 |
  sed 's/^[[:space:]]*//; s/ (compatibility.*//')
imports=$("$objdump" --macho --syms "$executable" | awk '$2 == "*UND*" {print $3}')
minimum=$(awk '/cmd LC_BUILD_VERSION/ {b = 1} b && $1 == "minos" {print $2; exit}' <<<"$headers")

check "thin arm64 executable" grep -Eq '^ *MH_MAGIC_64 +ARM64 +[A-Z0-9_]+ +0x[0-9a-f]+ +EXECUTE ' <<<"$headers"
check "LC_BUILD_VERSION for macOS, minimum ${minimum:-none}" \
  bash -c 'grep -A2 "cmd LC_BUILD_VERSION" <<<"$1" | grep -q "platform macos"' _ "$headers"
check "LC_CODE_SIGNATURE" grep -q 'cmd LC_CODE_SIGNATURE' <<<"$headers"
check "dylibs only from the system ($(echo $dylibs))" \
  bash -c '[ -n "$1" ] && ! grep -Ev "^(/usr/lib/|/System/Library/)" <<<"$1"' _ "$dylibs"
for symbol in __NSGetExecutablePath _sysctlbyname _posix_spawn _posix_spawnp _posix_spawnattr_getflags \
  '_realpath$DARWIN_EXTSN' _CCRandomGenerateBytes _clock_gettime _dlopen _dlsym; do
  check "imports $symbol" grep -qxF "$symbol" <<<"$imports"
done
# Nothing of the Linux stand-in may reach the macOS executable.
for text in /proc/self xdg-open /usr/bin/chromium /etc/ssl/certs /etc/ssl/openssl.cnf; do
  check "does not name $text" bash -c '! LC_ALL=C grep -qaF -- "$1" "$2"' _ "$text" "$executable"
done
check "names the system's certificate bundle" env LC_ALL=C grep -qaF /etc/ssl/cert.pem "$executable"
# Nothing of the machine that built it: the libraries' cache, the clone, the home folder, a
# temporary folder a build ran in.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache_value TALMOR_MACOS_PREFIX)
for folder in "$(dirname "$prefix")" "$(cache_value CMAKE_HOME_DIRECTORY)" "${HOME:-}"; do
  [ -n "$folder" ] && [ "$folder" != / ] || continue
  check "does not name $folder" bash -c '! LC_ALL=C grep -qaF -- "$1" "$2"' _ "$folder" "$executable"
done
check "names no temporary folder" bash -c \
  '! LC_ALL=C grep -qaE "(^|[^[:alnum:]_.-])/(var/|private/)?tmp/[[:alnum:]_.-]" "$1"' _ "$executable"
# OpenSSL reads no configuration file: it never asks for OPENSSL_CONF (the name alone, not
# OPENSSL_CONF_INCLUDE, which only matters once a file is read) and loads none implicitly.
check "OpenSSL never reads OPENSSL_CONF" \
  bash -c '! LC_ALL=C grep -qaP "OPENSSL_CONF\\x00" "$1"' _ "$executable"
check "OpenSSL loads no configuration implicitly" \
  grep -Eq '^# *define OPENSSL_NO_AUTOLOAD_CONFIG' "$prefix/include/openssl/configuration.h"
# The keychain's roots come through frameworks opened at run time, by these names.
for text in /System/Library/Frameworks/Security.framework/Security \
  /System/Library/Frameworks/CoreFoundation.framework/CoreFoundation \
  SecTrustCopyAnchorCertificates SecTrustSettingsCopyCertificates SecTrustSettingsCopyTrustSettings \
  SecCertificateCopyData; do
  check "names $text" env LC_ALL=C grep -qaF -- "$text" "$executable"
done

check "our Mach-O reader agrees" bash -c \
  'TALMOR_MACOS_BUILD="$1" "$2" --gtest_filter="MacosBuildTest.*" | grep -q "^\[  PASSED  \] 1 test"' \
  _ "$build" "$tests/tests/talmor_tests"
check "Info.plist, icon, signature pages and update package" python3 "$here/check_macos_bundle.py" "$build" "$minimum"

exit "$failed"
