#include "net/system_trust.h"

#include <optional>

#include "platform/platform.h"

namespace talmor {

void useSystemTrust(CURL* handle) {
  std::optional<TrustedCertificates> trusted = platform().trustedCertificates();
  if (!trusted) return;
  // Only the one form the platform names: libcurl's built-in default of the other stays out.
  if (trusted->form == TrustedCertificates::Form::HashedFolder) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, trusted->path.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO, trusted->path.c_str());
  }
}

}  // namespace talmor
