#pragma once

#include <curl/curl.h>

namespace talmor {

/// Makes a libcurl handle verify against the system's trust store (useSystemTrustStore), built
/// once for the process, in place of the bundle libcurl was built with: libcurl loads no
/// certificate file or folder of its own, and the handle's SSL context callback installs the
/// shared store. A caller that sets a callback of its own calls useSystemTrustStore from it.
/// Where the TLS library offers no SSL context, the handle reads the platform's
/// trustedCertificates() itself, without the further roots.
void useSystemTrust(CURL* handle);

}  // namespace talmor
