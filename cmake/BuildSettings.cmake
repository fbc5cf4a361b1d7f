# Build settings: each one a cache variable, compiled into the launcher as a constant text.
# An empty value means that the setting is not set. Host defaults are placeholders that never
# reach beyond this machine (.invalid never resolves; 127.0.0.1 is loopback).
set(TALMOR_PERSONAL "yes" CACHE STRING "Personal build when exactly \"yes\"")
set(TALMOR_SYNC_BASES "https://mirror.talmor.invalid/client/|https://127.0.0.1/client/"
    CACHE STRING "HTTPS mirror bases separated by |, each ending in /client/")
set(TALMOR_MANIFEST_NAME "manifest-macos.json" CACHE STRING "File manifest name on every mirror")
set(TALMOR_LAUNCHER_VERSION "20261219" CACHE STRING "The launcher's own version (decimal)")
set(TALMOR_RELEASE_BASE "" CACHE STRING "HTTPS base URL of the signed release channel")
set(TALMOR_RELEASE_KEY "" CACHE STRING "Ed25519 public key of the release channel, 64 hex digits")
set(TALMOR_SYNC_AUTH "" CACHE STRING "user:password for basic authentication against the mirrors")
set(TALMOR_SERVER_IP "127.0.0.1" CACHE STRING "IPv4 address of the game server")
set(TALMOR_SERVICE_HOST "" CACHE STRING
    "Host of the page's account link; empty: the host of the first mirror base")
set(TALMOR_TEST_CA_FILE "" CACHE FILEPATH
    "PEM certificates the launcher trusts besides the system store (tests and the demo only)")

include(${CMAKE_CURRENT_LIST_DIR}/TestAuthority.cmake)
talmor_warn_test_authority("${TALMOR_TEST_CA_FILE}")
set(TALMOR_TEST_CA_PEM "")
if(TALMOR_TEST_CA_FILE)
  file(READ "${TALMOR_TEST_CA_FILE}" TALMOR_TEST_CA_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TALMOR_TEST_CA_FILE}")
endif()

# Turns a text into the body of a C++ string literal.
function(talmor_c_string value out)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The account link's host follows the first mirror unless it is set on its own.
include(${CMAKE_CURRENT_LIST_DIR}/ServiceHost.cmake)
talmor_service_host("${TALMOR_SYNC_BASES}" "${TALMOR_SERVICE_HOST}" TALMOR_ACCOUNT_HOST)
talmor_plain_host("${TALMOR_ACCOUNT_HOST}" account_host_plain)
if(NOT account_host_plain)
  message(FATAL_ERROR
    "The page's account link needs a plain host name (letters, digits, dots and hyphens), "
    "optionally followed by :port; it is \"${TALMOR_ACCOUNT_HOST}\". Set TALMOR_SERVICE_HOST, "
    "or begin TALMOR_SYNC_BASES with such an https:// base.")
endif()

foreach(name PERSONAL SYNC_BASES MANIFEST_NAME LAUNCHER_VERSION RELEASE_BASE RELEASE_KEY
             SYNC_AUTH SERVER_IP ACCOUNT_HOST TEST_CA_PEM)
  talmor_c_string("${TALMOR_${name}}" TALMOR_${name}_LITERAL)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
