# Cross build for macOS on Apple silicon with zig's C and C++ compilers (scripts/build-macos.sh
# sets it up). TALMOR_MACOS_TOOLS names the folder of the cc, c++, ar and ranlib wrappers, which
# carry the target and its minimum macOS version; TALMOR_MACOS_PREFIX the static libraries;
# TALMOR_MACOS_MINIMUM that minimum version, for Info.plist.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

foreach(name TALMOR_MACOS_TOOLS TALMOR_MACOS_PREFIX TALMOR_MACOS_MINIMUM)
  if(NOT ${name} AND DEFINED ENV{${name}})
    set(${name} "$ENV{${name}}")
  endif()
  if(NOT ${name})
    message(FATAL_ERROR "${name} is not set (run scripts/build-macos.sh)")
  endif()
endforeach()
# Compiler checks run in projects of their own, which see only what is listed here.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
    TALMOR_MACOS_TOOLS TALMOR_MACOS_PREFIX TALMOR_MACOS_MINIMUM)
# zig takes the version from its target alone and ignores the flag CMake derives from this.
set(CMAKE_OSX_DEPLOYMENT_TARGET "${TALMOR_MACOS_MINIMUM}")

set(CMAKE_C_COMPILER "${TALMOR_MACOS_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${TALMOR_MACOS_TOOLS}/c++")
set(CMAKE_AR "${TALMOR_MACOS_TOOLS}/ar" CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB "${TALMOR_MACOS_TOOLS}/ranlib" CACHE FILEPATH "Archive indexer")
# zig emits debug information unless told not to, even in optimised builds, and its linker
# writes a debug map naming every object file of this machine unless told not to; it signs the
# executable after that, so nothing may change the file once it is linked.
# Source and build folders are named as if the clone were /talmor, so that where it lies on this
# machine shows in nothing it builds (the compiler wrappers do the same for the cache).
set(CMAKE_C_FLAGS_INIT
    "-g0 -ffile-prefix-map=${CMAKE_SOURCE_DIR}=/talmor -ffile-prefix-map=${CMAKE_BINARY_DIR}=/talmor/build")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")

# Libraries and headers come only from the prefix, never from this machine's own system.
set(CMAKE_FIND_ROOT_PATH "${TALMOR_MACOS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TALMOR_MACOS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The find modules name only the archive asked for; a static archive's own dependencies go at
# the end of every link line.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "")
foreach(archive nghttp2 ssl crypto zip z icuuc icudata)
  set(path "${TALMOR_MACOS_PREFIX}/lib/lib${archive}.a")
  if(EXISTS "${path}")  # while the libraries themselves build, not all of them exist yet
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES_INIT " \"${path}\"")
  endif()
endforeach()
set(CMAKE_C_STANDARD_LIBRARIES_INIT "${CMAKE_CXX_STANDARD_LIBRARIES_INIT}")
