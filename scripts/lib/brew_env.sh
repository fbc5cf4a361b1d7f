# Sourced by the scripts on macOS: points CMake, pkg-config and the tests at Homebrew's
# packages, several of which Homebrew keeps out of its common prefix ("keg-only").
if [ "$(uname -s)" = Darwin ] && command -v brew >/dev/null; then
  for formula in openssl@3 curl libzip icu4c cpp-httplib nlohmann-json; do
    brew_prefix=$(brew --prefix "$formula")
    export CMAKE_PREFIX_PATH="$brew_prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
    export PKG_CONFIG_PATH="$brew_prefix/lib/pkgconfig:$brew_prefix/share/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  done
  # clang, ld64.lld and llvm-lipo for the Mach-O fixtures; nginx where the tests look first.
  export PATH="$(brew --prefix llvm)/bin:$(brew --prefix lld)/bin:$(brew --prefix)/bin:$PATH"
  export TALMOR_CHROMIUM=${TALMOR_CHROMIUM:-"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}
  unset brew_prefix formula
fi
