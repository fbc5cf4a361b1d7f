#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>
#include <vector>

namespace talmor {

/// What addDerCertificates did with its certificates.
struct DerAdded {
  size_t added = 0;    // now in the store (a certificate it already held counts too)
  size_t skipped = 0;  // not one whole DER certificate
};

/// Adds each DER certificate of `certificates` to `store` as a trusted one; one that does not
/// parse as exactly one certificate is skipped and counted, and the rest are still added.
DerAdded addDerCertificates(X509_STORE* store, const std::vector<std::string>& certificates);

/// Adds every PEM certificate of `pem` to `store`; returns how many it read.
size_t addPemCertificates(X509_STORE* store, const std::string& pem);

/// Makes `context`, a new connection's SSL context, verify against the system's trust store:
/// the platform's trustedCertificates() (a hashed folder is read as handshakes need its
/// certificates), its trustedRootsDer() and the certificates of settings().testCaPem. The
/// store is built once for the process and shared by every connection; it is built anew only
/// after the active platform or testCaPem changed (tests). False when it could not be set.
bool useSystemTrustStore(SSL_CTX* context);

/// A CURLOPT_SSL_CTX_FUNCTION body that calls useSystemTrustStore.
CURLcode trustSystemStore(CURL* handle, void* sslContext, void* unused);

}  // namespace talmor
