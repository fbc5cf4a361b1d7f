/*
 * Picks the source of a libcurl handle's trusted roots: the result of setting the SSL context
 * callback decides between that callback and a certificate path from the platform.
 */
#include "net/system_trust.h"

#include <optional>

#include "net/trust_store.h"
#include "platform/platform.h"

namespace talmor {
namespace {

void readPlatformCertificates(CURL* handle) {
  std::optional<TrustedCertificates> trusted = platform().trustedCertificates();
  // With nothing from the platform, the handle keeps the certificate settings it already had.
  if (!trusted) return;
  // Only the one form the platform names: libcurl's built-in default of the other stays out.
  if (trusted->form == TrustedCertificates::Form::HashedFolder) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    // libcurl copies the string, so `trusted` may go out of scope on return.
    curl_easy_setopt(handle, CURLOPT_CAPATH, trusted->path.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO, trusted->path.c_str());
  }
}

}  // namespace

void useSystemTrust(CURL* handle) {
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, trustSystemStore) != CURLE_OK) {
    readPlatformCertificates(handle);
    return;
  }
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

}  // namespace talmor
