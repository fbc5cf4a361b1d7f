#pragma once

#include <curl/curl.h>

namespace talmor {

/// Points a libcurl handle at the platform's trusted certificates (Platform::trustedCertificates),
/// in place of the bundle libcurl was built with; leaves the handle alone where the platform
/// names none.
void useSystemTrust(CURL* handle);

}  // namespace talmor
