#pragma once

#include <curl/curl.h>

#include <string>

namespace talmor {

/// Why a libcurl request got no reply, for an operator: the likely cause in words (an expired
/// certificate, one for another host, an unknown authority, a refused connection, ...) followed
/// by libcurl's own `text`, or `text` alone when the cause is none of those. `handle` is the
/// request's handle before any reset (its certificate check and system error are read), or
/// null when only `code` is known.
std::string failureCause(CURL* handle, CURLcode code, const std::string& text);

}  // namespace talmor
