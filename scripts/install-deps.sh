#!/usr/bin/env bash
# Installs the packages the launcher, its tests, the demo and the benchmarks need: Debian's on
# Debian, Homebrew's on macOS (scripts/lib/brew_env.sh then points the builds at them).
# Safe to run again: packages already present are left alone.
set -euo pipefail

browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"

if [ "$(uname -s)" = Darwin ]; then
  # The system's own clang builds the launcher; Homebrew's llvm and lld make the Mach-O test
  # fixtures and the fuzz targets. Chrome comes with the machine, as on a player's Mac.
  formulae=(cmake ninja pkgconf openssl@3 curl libzip nlohmann-json icu4c cpp-httplib
    googletest google-benchmark nginx llvm lld node python3 imagemagick webp libicns)
  missing=()
  for formula in "${formulae[@]}"; do
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    brew install "${missing[@]}"
  fi
  if [ ! -d "$browser_tests/node_modules" ]; then
    npm ci --prefix "$browser_tests" --no-audit --no-fund
  fi
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libcurl4-openssl-dev libzip-dev nlohmann-json3-dev libicu-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light curl ca-certificates python3 zip unzip time dpkg-dev
  clang lld llvm
  chromium fonts-liberation nodejs imagemagick webp icnsutils
  # mkfs.ext4, mount and truncate: the ext4 images of the power-cut tests
  e2fsprogs mount coreutils
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian ships npm apart from nodejs; other nodejs builds bring their own, which Debian's npm
# package would conflict with, so it is only added where the command is missing.
if ! command -v npm >/dev/null; then
  echo "Installing: npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends npm
fi

# The browser tests' npm packages (playwright-core, which drives Debian's chromium), exactly as
# tests/browser/package-lock.json pins them.
if [ ! -d "$browser_tests/node_modules" ]; then
  echo "Installing the browser tests' npm packages"
  npm ci --prefix "$browser_tests" --no-audit --no-fund
fi
