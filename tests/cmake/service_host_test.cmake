# cmake -P: the account link's host as the build works it out from the mirror bases and the
# TALMOR_SERVICE_HOST override.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ServiceHost.cmake)

set(failures 0)
function(expect_host bases override expected)
  talmor_service_host("${bases}" "${override}" host)
  if(NOT host STREQUAL expected)
    message(SEND_ERROR "bases \"${bases}\", override \"${override}\": got \"${host}\", "
                       "expected \"${expected}\"")
  endif()
endfunction()

expect_host("https://mirror.talmor.invalid/client/|https://127.0.0.1/client/" ""
            "mirror.talmor.invalid")
expect_host("https://127.0.0.1:8443/client/" "" "127.0.0.1:8443")
expect_host("https://user:secret@files.example/client/" "" "files.example")
expect_host("https://mirror.example/client/" "account.example" "account.example")
expect_host("" "account.example" "account.example")
expect_host("" "" "")
expect_host("http://mirror.example/client/" "" "")
expect_host("|https://mirror.example/client/" "" "")

function(expect_plain host expected)
  talmor_plain_host("${host}" plain)
  if(NOT plain STREQUAL expected)
    message(SEND_ERROR "host \"${host}\": plain is ${plain}, expected ${expected}")
  endif()
endfunction()

expect_plain("mirror.talmor.invalid" TRUE)
expect_plain("127.0.0.1:8443" TRUE)
expect_plain("" FALSE)
expect_plain("[::1]:8443" FALSE)
expect_plain("evil.example/\"><script>" FALSE)
