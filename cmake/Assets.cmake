# Compiles the launcher page, its icon and its artwork into the core library as byte arrays
# (control/page_assets.h). The account link of the page gets TALMOR_SERVICE_HOST here, at build
# time; the generated source is made again when an asset or the host changes.
if(NOT TALMOR_SERVICE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR
    "TALMOR_SERVICE_HOST must be a host name (letters, digits, dots and hyphens), optionally "
    "followed by :port; it is \"${TALMOR_SERVICE_HOST}\".")
endif()

set(TALMOR_ASSET_DIR ${CMAKE_SOURCE_DIR}/src/control/assets)
set(TALMOR_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

# A file that changes exactly when the host does, so that every generator regenerates the
# source after a new -DTALMOR_SERVICE_HOST (a changed command line alone does not suffice).
set(TALMOR_SERVICE_HOST_FILE ${CMAKE_BINARY_DIR}/generated/service_host.txt)
set(previous_host "")
if(EXISTS ${TALMOR_SERVICE_HOST_FILE})
  file(READ ${TALMOR_SERVICE_HOST_FILE} previous_host)
endif()
if(NOT previous_host STREQUAL TALMOR_SERVICE_HOST OR NOT EXISTS ${TALMOR_SERVICE_HOST_FILE})
  file(WRITE ${TALMOR_SERVICE_HOST_FILE} "${TALMOR_SERVICE_HOST}")
endif()

add_custom_command(
  OUTPUT ${TALMOR_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DPAGE=${TALMOR_ASSET_DIR}/page.html
    -DICON=${TALMOR_ASSET_DIR}/icon.png
    -DART=${TALMOR_ASSET_DIR}/art.webp
    -DHOST_FILE=${TALMOR_SERVICE_HOST_FILE}
    -DOUTPUT=${TALMOR_ASSETS_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/EmbedAssets.cmake
  DEPENDS
    ${TALMOR_ASSET_DIR}/page.html ${TALMOR_ASSET_DIR}/icon.png ${TALMOR_ASSET_DIR}/art.webp
    ${TALMOR_SERVICE_HOST_FILE} ${CMAKE_SOURCE_DIR}/cmake/EmbedAssets.cmake
  COMMENT "Embedding the launcher page, icon and artwork"
  VERBATIM)
target_sources(talmor_core PRIVATE ${TALMOR_ASSETS_CPP})
