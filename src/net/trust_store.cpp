#include "net/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <optional>

#include "core/settings.h"
#include "platform/platform.h"

namespace talmor {
namespace {

// What a store was built from. The keychains' roots are not part of it: reading them is slow,
// so they are read only when the store is built, once per active platform.
struct TrustInputs {
  uint64_t platformGeneration = 0;
  std::optional<TrustedCertificates> certificates;
  std::string testCaPem;

  bool operator==(const TrustInputs& other) const {
    auto same = [](const std::optional<TrustedCertificates>& a,
                   const std::optional<TrustedCertificates>& b) {
      return a.has_value() == b.has_value() && (!a || (a->form == b->form && a->path == b->path));
    };
    return platformGeneration == other.platformGeneration &&
           same(certificates, other.certificates) && testCaPem == other.testCaPem;
  }
};

TrustInputs currentInputs() {
  return {platformGeneration(), platform().trustedCertificates(), settings().testCaPem};
}

X509_STORE* buildStore(const TrustInputs& inputs) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // As libcurl sets its own stores: the trusted issuer first, and a trusted intermediate
  // certificate ends a chain.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (inputs.certificates) {
    // A missing folder or bundle leaves its certificates out; what else the store holds
    // still counts.
    if (inputs.certificates->form == TrustedCertificates::Form::HashedFolder) {
      X509_STORE_load_path(store, inputs.certificates->path.c_str());
    } else {
      X509_STORE_load_file(store, inputs.certificates->path.c_str());
    }
  }
  addDerCertificates(store, platform().trustedRootsDer());
  addPemCertificates(store, inputs.testCaPem);
  ERR_clear_error();
  return store;
}

struct SharedStore {
  std::mutex mutex;
  TrustInputs inputs;
  X509_STORE* store = nullptr;  // one reference of ours; each connection's context holds its own
};

SharedStore& sharedStore() {
  static SharedStore shared;
  return shared;
}

}  // namespace

DerAdded addDerCertificates(X509_STORE* store, const std::vector<std::string>& certificates) {
  DerAdded done;
  for (const std::string& der : certificates) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = bytes;
    X509* certificate = d2i_X509(nullptr, &end, static_cast<long>(der.size()));
    // Bytes after the certificate mean the blob is something else.
    const bool whole = certificate != nullptr && end == bytes + der.size();
    if (whole && X509_STORE_add_cert(store, certificate) == 1) {
      ++done.added;
    } else {
      ++done.skipped;
    }
    X509_free(certificate);
  }
  ERR_clear_error();
  return done;
}

size_t addPemCertificates(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t read = 0;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);  // takes its own reference; duplicates are fine
    X509_free(certificate);
    ++read;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  BIO_free(bio);
  return read;
}

bool useSystemTrustStore(SSL_CTX* context) {
  TrustInputs inputs = currentInputs();
  SharedStore& shared = sharedStore();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.store == nullptr || !(shared.inputs == inputs)) {
    X509_STORE* built = buildStore(inputs);
    if (built == nullptr) return false;
    X509_STORE_free(shared.store);
    shared.store = built;
    shared.inputs = std::move(inputs);
  }
  SSL_CTX_set1_cert_store(context, shared.store);
  return true;
}

CURLcode trustSystemStore(CURL*, void* sslContext, void*) {
  return useSystemTrustStore(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

}  // namespace talmor
