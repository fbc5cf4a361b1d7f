# Compiles the launcher page, its icon and its artwork into the core library as byte arrays
# (control/page_assets.h). The account link of the page gets its host here, at build time
# (TALMOR_ACCOUNT_HOST, worked out in BuildSettings.cmake); the generated source is made again
# when an asset or the host changes.
set(TALMOR_ASSET_DIR ${CMAKE_SOURCE_DIR}/src/control/assets)
set(TALMOR_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

# A file that changes exactly when the host does, so that every generator regenerates the
# source after a new host (a changed command line alone does not suffice).
set(TALMOR_ACCOUNT_HOST_FILE ${CMAKE_BINARY_DIR}/generated/service_host.txt)
set(previous_host "")
if(EXISTS ${TALMOR_ACCOUNT_HOST_FILE})
  file(READ ${TALMOR_ACCOUNT_HOST_FILE} previous_host)
endif()
if(NOT previous_host STREQUAL TALMOR_ACCOUNT_HOST OR NOT EXISTS ${TALMOR_ACCOUNT_HOST_FILE})
  file(WRITE ${TALMOR_ACCOUNT_HOST_FILE} "${TALMOR_ACCOUNT_HOST}")
endif()

add_custom_command(
  OUTPUT ${TALMOR_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DPAGE=${TALMOR_ASSET_DIR}/page.html
    -DICON=${TALMOR_ASSET_DIR}/icon.png
    -DART=${TALMOR_ASSET_DIR}/art.webp
    -DHOST_FILE=${TALMOR_ACCOUNT_HOST_FILE}
    -DOUTPUT=${TALMOR_ASSETS_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/EmbedAssets.cmake
  DEPENDS
    ${TALMOR_ASSET_DIR}/page.html ${TALMOR_ASSET_DIR}/icon.png ${TALMOR_ASSET_DIR}/art.webp
    ${TALMOR_ACCOUNT_HOST_FILE} ${CMAKE_SOURCE_DIR}/cmake/EmbedAssets.cmake
  COMMENT "Embedding the launcher page, icon and artwork"
  VERBATIM)
target_sources(talmor_core PRIVATE ${TALMOR_ASSETS_CPP})
