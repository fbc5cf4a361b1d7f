# The host of the page's account link: the service's primary HTTPS host, which is the host of
# the first mirror base, unless TALMOR_SERVICE_HOST names another one.
#
# talmor_service_host(<sync bases> <override> <out>) sets <out> to <override> when it is not
# empty, else to the host (with its :port) of the first "|"-separated base when that is an
# https:// URL, else to the empty text. User information before an "@" is left out.
function(talmor_service_host bases override out)
  if(NOT override STREQUAL "")
    set(${out} "${override}" PARENT_SCOPE)
    return()
  endif()
  set(host "")
  if(bases MATCHES "^https://([^/|?#]+)/")
    set(host "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^.*@" "" host "${host}")
  endif()
  set(${out} "${host}" PARENT_SCOPE)
endfunction()

# True in <out> when <host> may stand in the account link: a host name or IPv4 address,
# optionally followed by :port.
function(talmor_plain_host host out)
  if(host MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
