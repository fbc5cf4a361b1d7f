#include "net/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "core/settings.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "net/transport.h"

namespace talmor {
namespace {

// The test authority and the server certificate it signed, in DER as the keychain hands them
// out, converted by the openssl command line.
struct DerCertificates {
  std::string authority;
  std::string server;
};

const DerCertificates& derCertificates() {
  static const DerCertificates made = [] {
    static test::ScopedTempDir* folder = new test::ScopedTempDir();  // for the whole process
    const test::TestTls& tls = test::testTls();
    const std::string script = "openssl x509 -in '" + tls.caFile + "' -outform DER -out '" +
                               folder->sub("ca.der") + "' && openssl x509 -in '" +
                               tls.certFile + "' -outform DER -out '" +
                               folder->sub("server.der") + "'";
    EXPECT_EQ(std::system(script.c_str()), 0);
    return DerCertificates{test::readTestFile(folder->sub("ca.der")),
                           test::readTestFile(folder->sub("server.der"))};
  }();
  return made;
}

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

int objectCount(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(TrustStoreTest, AddsEachWholeDerCertificateAndSkipsTheRest) {
  const DerCertificates& der = derCertificates();
  ASSERT_GT(der.authority.size(), 100u);
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  DerAdded done = addDerCertificates(
      store.get(), {"", "not a certificate", der.authority.substr(0, der.authority.size() / 2),
                    der.authority + "x", der.authority, der.server, der.authority});
  EXPECT_EQ(done.skipped, 4u);  // empty, garbage, cut short, followed by another byte
  EXPECT_EQ(done.added, 3u);    // the authority a second time changes nothing
  EXPECT_EQ(objectCount(store.get()), 2);
}

TEST(TrustStoreTest, AddsEveryPemCertificateOfAText) {
  StorePtr store(X509_STORE_new(), &X509_STORE_free);
  EXPECT_EQ(addPemCertificates(store.get(), ""), 0u);
  EXPECT_EQ(addPemCertificates(store.get(), "garbage\n" + test::testTls().caPem + "\n" +
                                                test::readTestFile(test::testTls().certFile)),
            2u);
  EXPECT_EQ(objectCount(store.get()), 2);
}

// Every connection gets the one store; only a change of its inputs builds another.
TEST(TrustStoreTest, ConnectionsShareOneStoreUntilItsInputsChange) {
  test::FakePlatform fake;
  ScopedPlatform scoped(fake);
  ContextPtr first(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ContextPtr second(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(useSystemTrustStore(first.get()));
  ASSERT_TRUE(useSystemTrustStore(second.get()));
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));

  Settings trusting;
  trusting.testCaPem = test::testTls().caPem;
  ScopedSettings changed(trusting);
  ContextPtr third(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(useSystemTrustStore(third.get()));
  EXPECT_NE(SSL_CTX_get_cert_store(third.get()), SSL_CTX_get_cert_store(first.get()));
  EXPECT_EQ(objectCount(SSL_CTX_get_cert_store(third.get())), 1);
  // A connection made before keeps the store it was given.
  EXPECT_EQ(objectCount(SSL_CTX_get_cert_store(first.get())), 0);
}

// A loopback HTTPS server whose authority the system names only as a DER root (as the
// keychain does), with no bundle and no test authority: trusted exactly when that root is
// among them, whatever unreadable roots come with it.
TEST(TrustStoreTest, ATransportTrustsTheSystemsDerRoots) {
  test::TestHttpsServer server;
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& reply) {
    reply.set_content("hello", "text/plain");
  });
  server.start();
  test::ScopedTempDir empty;
  test::writeTestFile(empty.sub("bundle.pem"), "");
  ScopedSettings untrusting{Settings{}};
  const std::string& authority = derCertificates().authority;
  const struct {
    std::vector<std::string> roots;
    GetResult::Outcome outcome;
  } cases[] = {
      {{"garbage", authority, ""}, GetResult::Outcome::Replied},
      {{authority}, GetResult::Outcome::Replied},
      {{"garbage", derCertificates().server.substr(1)}, GetResult::Outcome::NoResponse},
      {{}, GetResult::Outcome::NoResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots.size());
    test::FakePlatform fake;
    fake.certificates = TrustedCertificates{TrustedCertificates::Form::Bundle, empty.sub("bundle.pem")};
    fake.rootsDer = c.roots;
    ScopedPlatform scoped(fake);
    Transport fresh;  // no pooled connection that was verified before
    GetResult result = fresh.get({server.url("/ok"), std::chrono::seconds(10), std::nullopt},
                                 [](const ReplyHead&) { return true; },
                                 [](const char*, size_t) { return true; });
    EXPECT_EQ(result.outcome, c.outcome) << result.error;
  }
}

}  // namespace
}  // namespace talmor
