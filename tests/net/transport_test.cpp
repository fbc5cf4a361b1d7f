/*
 * Drives the HTTPS client against local servers and checks what a GET reports: its outcome, the
 * reply head and the body bytes. Most tests go through fetch(), which records what the callbacks
 * receive and can stop reading early. The fixture's server is trusted through the active settings
 * and notes the client port of each /ok request, so tests can tell a reused connection from a new
 * one. Tests of platform certificates, proxies and special limits make their own Transport,
 * because a pooled connection would bypass the condition under test.
 */
#include "net/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "core/settings.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/https_server.h"
#include "support/raw_tls_server.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Outcome = GetResult::Outcome;

Settings trustingTestCa() {
  Settings chosen;
  chosen.testCaPem = test::testTls().caPem;
  return chosen;
}

// What one GET delivered.
struct Fetched {
  GetResult result;
  // A list rather than one value, so a test can tell that exactly one head arrived, or none when
  // there was no reply.
  std::vector<ReplyHead> heads;
  std::string body;
};

Fetched fetch(Transport& transport, const std::string& url,
              std::chrono::milliseconds limit = 10s, size_t readLimit = SIZE_MAX) {
  Fetched fetched;
  fetched.result = transport.get(
      {url, limit, std::nullopt},
      [&](const ReplyHead& head) {
        EXPECT_TRUE(fetched.body.empty()) << "the head comes before the body";
        fetched.heads.push_back(head);
        return true;
      },
      [&](const char* data, size_t size) {
        // The body never grows past readLimit, so the subtraction cannot wrap. With a limit of 2
        // and "hello" in one piece, min(5, 2 - 0) appends "he", and 2 < 2 is false, which tells
        // the transport to stop. The default SIZE_MAX is never reached.
        fetched.body.append(data, std::min(size, readLimit - fetched.body.size()));
        return fetched.body.size() < readLimit;
      });
  return fetched;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Well above the 210 /ok requests of the reuse test (50 in a row, then 8 threads with 20
    // each), so the server does not end a connection the client would have reused.
    server_.server().set_keep_alive_max_count(1000);
    // Small replies go out at once instead of being held back by Nagle's algorithm.
    server_.server().set_tcp_nodelay(true);
    // A pooled connection holds a server thread until this runs out, also when the server stops.
    server_.server().set_keep_alive_timeout(1);
    // Only this handler notes its connection, so requests to the other paths never show up in
    // connections().
    server_.server().Get("/ok", [this](const httplib::Request& request, httplib::Response& reply) {
      noteConnection(request);
      reply.set_content("hello", "application/octet-stream");
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& reply) {
      reply.status = 404;
      reply.set_content("not here", "text/plain");
    });
    server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& reply) {
      reply.set_redirect("/ok");
    });
    server_.server().Get("/compressed", [](const httplib::Request&, httplib::Response& reply) {
      static const char gzipped[] =
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x49\xcc\xc9\xcd\x2f\x52\x28\x19\x0c"
          "\x14\x00\xce\xc1\xd0\x7f\x8c\x00\x00\x00";
      reply.set_header("Content-Encoding", "gzip");
      // The explicit length keeps the zero bytes inside the data, and the minus one leaves out the
      // literal's own terminating NUL.
      reply.set_content(std::string(gzipped, sizeof gzipped - 1), "text/plain");
    });
    server_.server().Get("/cut", [](const httplib::Request&, httplib::Response& reply) {
      // Ten bytes are declared but five are sent: the first call has offset 0 and writes "12345",
      // the second has offset 5 and gives up.
      reply.set_content_provider(10, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // drops the connection
                                   sink.write("12345", 5);
                                   return true;
                                 });
    });
    // Sends half its body, then nothing more until the test ends.
    server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& reply) {
      reply.set_content_provider(10, "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   // The connection stays open with five bytes outstanding, so
                                   // during a test only the client's own time limit can end the
                                   // request.
                                   if (offset > 0) {
                                     while (!released_.load()) std::this_thread::sleep_for(10ms);
                                     return false;
                                   }
                                   sink.write("12345", 5);
                                   return true;
                                 });
    });
    server_.server().Get("/headers", [](const httplib::Request& request,
                                        httplib::Response& reply) {
      std::string names;
      for (const auto& [name, value] : request.headers) {
        // The server library adds these four entries to the request itself; they did not come from
        // the client and would blur what it really sent.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT") {
          names += name + "=" + value + "\n";
        }
      }
      reply.set_content(names, "text/plain");
    });
    server_.start();
  }

  // Runs before the fixture's members are destroyed. Without it a /slow handler would loop on and
  // keep its server thread busy while the server is being stopped.
  void TearDown() override { released_.store(true); }

  void noteConnection(const httplib::Request& request) {
    // Handlers run on the server's threads while the test thread reads the count, so both sides
    // take the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Open connections from one client address differ in their source port, so the set's size
    // counts connections; further requests on the same one add nothing.
    ports_.insert(request.remote_port);
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.size();
  }

  // Declared first, so it is built before the server and transport and destroyed after them; the
  // test authority stays trusted for the whole life of both.
  ScopedSettings settings_{trustingTestCa()};
  test::TestHttpsServer server_;
  Transport transport_;
  std::mutex mutex_;
  std::set<int> ports_;
  std::atomic<bool> released_{false};
};

TEST_F(TransportTest, StreamsA200BodyAfterItsHead) {
  Fetched fetched = fetch(transport_, server_.url("/ok"));
  EXPECT_EQ(fetched.result.outcome, Outcome::Replied);
  EXPECT_FALSE(fetched.result.stopped);
  ASSERT_EQ(fetched.heads.size(), 1u);
  EXPECT_EQ(fetched.heads[0].status, 200);
  EXPECT_EQ(fetched.heads[0].declaredLength, 5);
  EXPECT_EQ(fetched.body, "hello");
}

TEST_F(TransportTest, SendsNoHeadersOfItsOwn) {
  Fetched fetched = fetch(transport_, server_.url("/headers"));
  ASSERT_EQ(fetched.result.outcome, Outcome::Replied);
  // The equals sign ends the header's name, so an Accept-Encoding line does not match.
  EXPECT_EQ(fetched.body.find("Accept="), std::string::npos) << fetched.body;
  EXPECT_EQ(fetched.body.find("User-Agent"), std::string::npos) << fetched.body;
  EXPECT_EQ(fetched.body.find("Authorization"), std::string::npos) << fetched.body;
  // Shows that the echo works at all; with an empty body the three absences above would pass
  // without proving anything.
  EXPECT_NE(fetched.body.find("Host="), std::string::npos) << fetched.body;
}

TEST_F(TransportTest, HandsOtherStatusesBackWithoutTheirBodyOrFollowingRedirects) {
  for (const char* path : {"/missing", "/moved"}) {
    Fetched fetched = fetch(transport_, server_.url(path));
    EXPECT_EQ(fetched.result.outcome, Outcome::Replied) << path;
    ASSERT_EQ(fetched.heads.size(), 1u) << path;
    EXPECT_EQ(fetched.heads[0].status, std::string(path) == "/moved" ? 302 : 404);
    EXPECT_EQ(fetched.body, "") << path;
  }
  // Neither path notes its connection, so a count above zero could only come from /ok, where
  // /moved points.
  EXPECT_EQ(connections(), 0u) << "the redirect target was asked";
}

TEST_F(TransportTest, DecodesCompressedBodiesAndDropsTheirEncodedLength) {
  Fetched fetched = fetch(transport_, server_.url("/compressed"));
  EXPECT_EQ(fetched.result.outcome, Outcome::Replied);
  std::string expected;
  // Twenty times seven characters makes 140 decoded bytes. The reply's Content-Length counts the
  // compressed bytes instead, so handing it on would give readers a wrong size for the body they
  // receive.
  for (int i = 0; i < 20; ++i) expected += "talmor ";
  EXPECT_EQ(fetched.body, expected);
  ASSERT_EQ(fetched.heads.size(), 1u);
  EXPECT_EQ(fetched.heads[0].declaredLength, std::nullopt);
}

TEST_F(TransportTest, AReaderMayStopWithoutAFailure) {
  Fetched fetched = fetch(transport_, server_.url("/ok"), 10s, 2);
  EXPECT_EQ(fetched.result.outcome, Outcome::Replied);
  EXPECT_TRUE(fetched.result.stopped);
  EXPECT_EQ(fetched.body, "he");

  // Refusing at the head also counts as a stop, not as a failure, and the result still carries the
  // status.
  GetResult declined = transport_.get({server_.url("/ok"), 10s, std::nullopt},
                                      [](const ReplyHead&) { return false; },
                                      [](const char*, size_t) {
                                        ADD_FAILURE() << "a declined body was read";
                                        return true;
                                      });
  EXPECT_EQ(declined.outcome, Outcome::Replied);
  EXPECT_TRUE(declined.stopped);
  EXPECT_EQ(declined.head.status, 200);

  // The head callback may be left empty. The exception from the body callback comes back as an
  // error text, since it must not unwind through libcurl's C code.
  GetResult threw = transport_.get({server_.url("/ok"), 10s, std::nullopt}, {},
                                   [](const char*, size_t) -> bool { throw std::bad_alloc(); });
  EXPECT_EQ(threw.outcome, Outcome::BodyFailed);
  EXPECT_EQ(threw.error, "Out of memory");
}

TEST_F(TransportTest, ABodyThatBreaksOffFailsWithLibcurlsText) {
  Fetched cut = fetch(transport_, server_.url("/cut"));
  EXPECT_EQ(cut.result.outcome, Outcome::BodyFailed);
  // Ten bytes declared less the five received leaves the five named in the text.
  EXPECT_EQ(cut.result.error, "transfer closed with 5 bytes remaining to read");
  EXPECT_EQ(cut.body, "12345");

  Fetched slow = fetch(transport_, server_.url("/slow"), 1500ms);
  EXPECT_EQ(slow.result.outcome, Outcome::BodyFailed);
  // Only the start is compared, because the text goes on with the elapsed time, which varies from
  // run to run.
  EXPECT_EQ(slow.result.error.rfind("Operation timed out after ", 0), 0u) << slow.result.error;
  EXPECT_EQ(slow.body, "12345");
}

TEST_F(TransportTest, FailuresBeforeAReplyAreNoResponse) {
  EXPECT_EQ(fetch(transport_, "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) +
                                  "/ok").result.outcome,
            Outcome::NoResponse);
  {
    // Default settings name no test authority, so the handshake fails before a head arrives. This
    // is the transport's first connection to this server in the test, so no pooled one can hide
    // the missing trust.
    ScopedSettings untrusting{Settings{}};
    Fetched fetched = fetch(transport_, server_.url("/ok"));
    EXPECT_EQ(fetched.result.outcome, Outcome::NoResponse);
    EXPECT_TRUE(fetched.heads.empty());
  }
  // The port is the real one, but the plain http scheme is refused before anything is sent, which
  // is NotSent rather than NoResponse.
  EXPECT_EQ(fetch(transport_, "http://127.0.0.1:" + std::to_string(server_.port()) + "/ok")
                .result.outcome,
            Outcome::NotSent);
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed and no request
  // goes out.
  EXPECT_EQ(fetch(transport_, "https://[::1/x").result.outcome, Outcome::NotSent);
}

// The system's trust comes from where the platform names it, a folder of subject-hash links or
// one PEM bundle: an authority counts there with no extra certificates, and nothing else is
// trusted.
TEST_F(TransportTest, TrustsTheAuthoritiesOfThePlatformsCertificates) {
  test::ScopedTempDir trusted;
  test::ScopedTempDir empty;
  test::writeTestFile(trusted.sub("bundle.pem"), test::testTls().caPem);
  test::writeTestFile(empty.sub("bundle.pem"), "");
  {
    // The BIO reads the string in place without copying it, so the PEM text has to outlive it.
    BIO* bio = BIO_new_mem_buf(test::testTls().caPem.data(),
                               static_cast<int>(test::testTls().caPem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(ca, nullptr);
    char name[16];
    // OpenSSL finds an authority in such a folder by its subject hash: eight hex digits, then ".0"
    // for the first certificate with that hash. That is ten characters and a NUL, which fit the
    // buffer.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    test::writeTestFile(trusted.sub(name), test::testTls().caPem);
    X509_free(ca);
    BIO_free(bio);
  }
  // Takes away the authority the fixture trusts; otherwise the two empty stores would be answered
  // as well.
  ScopedSettings untrusting{Settings{}};
  using Form = TrustedCertificates::Form;
  const struct {
    TrustedCertificates certificates;
    Outcome outcome;
  } cases[] = {
      {{Form::HashedFolder, trusted.path()}, Outcome::Replied},
      {{Form::HashedFolder, empty.path()}, Outcome::NoResponse},
      {{Form::Bundle, trusted.sub("bundle.pem")}, Outcome::Replied},
      {{Form::Bundle, empty.sub("bundle.pem")}, Outcome::NoResponse},
  };
  for (const auto& c : cases) {
    test::FakePlatform fake;
    fake.certificates = c.certificates;
    ScopedPlatform scoped(fake);
    Transport fresh;  // no pooled connection that was verified before
    EXPECT_EQ(fetch(fresh, server_.url("/ok")).result.outcome, c.outcome) << c.certificates.path;
  }
}

TEST_F(TransportTest, ATlsHandshakeThatStallsRunsIntoItsOwnLimit) {
  test::SilentServer silent;
  Transport quick(TransportLimits{.handshakeLimit = 300ms});
  auto started = std::chrono::steady_clock::now();
  Fetched fetched = fetch(quick, "https://127.0.0.1:" + std::to_string(silent.port()) + "/", 30s);
  EXPECT_EQ(fetched.result.outcome, Outcome::NoResponse);
  EXPECT_EQ(fetched.result.error, "TLS handshake timed out");
  // Far above the 300 ms handshake limit to allow for a loaded machine, yet below the request's 30
  // s, so passing shows which of the two limits ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Once the handshake is done, waiting for the reply has no limit but the request's own. The
  // connection is made first, so that the slow request finds it in the pool; a loaded
  // sanitizer build may need a few tries to shake hands within 300 ms.
  for (int attempt = 0; attempt < 20 && fetch(quick, server_.url("/ok")).body != "hello";
       ++attempt) {
  }
  Fetched slow = fetch(quick, server_.url("/slow"), 1500ms);
  EXPECT_EQ(slow.result.outcome, Outcome::BodyFailed);
  EXPECT_EQ(slow.result.error.rfind("Operation timed out after ", 0), 0u) << slow.result.error;
}

TEST_F(TransportTest, ReusesConnectionsAcrossRequestsAndTasks) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fetch(transport_, server_.url("/ok")).body, "hello");
  // Requests made one after another all travel over the first connection.
  EXPECT_EQ(connections(), 1u);

  std::vector<std::thread> workers;
  for (int worker = 0; worker < 8; ++worker) {
    workers.emplace_back([this] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(transport_, server_.url("/ok")).body, "hello");
    });
  }
  for (std::thread& worker : workers) worker.join();
  // At most eight requests run at once, so a pool shared between threads never needs a ninth
  // connection. It is an upper bound because the workers need not all overlap.
  EXPECT_LE(connections(), 8u);
}

TEST_F(TransportTest, ClosesAnIdleConnectionAtItsAgeWithoutAnotherRequest) {
  // The server keeps its side open after the reply, so a close seen below has to come from the
  // client.
  test::RawTlsServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                            /*keepOpen=*/true);
  Transport quick(TransportLimits{.idleConnectionAge = 1s});
  ASSERT_EQ(fetch(quick, server.url("/")).body, "hello");
  // Nothing more is asked of the transport: the pooled connection is closed all the same.
  // The server may read the client's close_notify a moment before the client's descriptor is
  // closed, so both are awaited.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits while either sign of the close is missing. The deadline turns a connection that never
  // closes into failed checks below instead of a hanging test.
  while ((server.closedByClient() < server.accepted() ||
          !test::connectionsTo(server.port()).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.closedByClient(), server.accepted());
  // The idle connection was closed without sending another request over it.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(test::connectionsTo(server.port()).empty());

  // Closed clients leave the pool; the next request connects anew and works.
  EXPECT_EQ(fetch(quick, server.url("/")).body, "hello");
}

TEST_F(TransportTest, ConnectionsAreClosedOnExec) {
  ASSERT_EQ(fetch(transport_, server_.url("/ok")).body, "hello");
  // The connection stays open in the pool, where a child started now would inherit it.
  const std::vector<int> open = test::connectionsTo(server_.port());
  // With no descriptors the loop below would pass without checking anything.
  ASSERT_FALSE(open.empty());
  for (int fd : open) EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
}

TEST_F(TransportTest, TakesTheProxyFromTheEnvironment) {
  test::SilentServer proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // A running total, because the one proxy counts its connections over the whole test; an exempted
  // request has to leave it unchanged.
  int expectedAtProxy = 0;
  for (const char* variable : {"https_proxy", "HTTPS_PROXY"}) {
    for (const char* exemption : {"", "no_proxy", "NO_PROXY"}) {
      // All six variables are set or cleared for each combination, so the environment the tests
      // were started in cannot decide the result. The vector holds the overrides until the
      // combination ends.
      std::vector<std::unique_ptr<test::ScopedEnv>> environment;
      for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                               "no_proxy", "NO_PROXY"}) {
        environment.push_back(std::make_unique<test::ScopedEnv>(
            name, name == std::string(variable)    ? proxyUrl.c_str()
                  : name == std::string(exemption) ? "127.0.0.1"
                                                   : nullptr));
      }
      Transport fresh;  // no pooled connection that skips the proxy
      // A proxy that never answers ends in the time limit.
      Fetched fetched = fetch(fresh, server_.url("/ok"), *exemption == '\0' ? 1s : 10s);
      if (*exemption == '\0') {
        ++expectedAtProxy;
        EXPECT_EQ(fetched.result.outcome, Outcome::NoResponse) << variable;
      } else {
        EXPECT_EQ(fetched.body, "hello") << variable << " " << exemption;
      }
      EXPECT_EQ(proxy.accepted(), expectedAtProxy) << variable << " " << exemption;
    }
  }
  // Of the six combinations, the two without an exemption end at the proxy. The other four reach
  // the server, each through a fresh transport and so over its own connection.
  EXPECT_EQ(connections(), 4u);

  // HTTPS_PROXY wins over https_proxy, an empty one counts as unset, and ALL_PROXY is no
  // proxy setting at all.
  const std::string deadProxy =
      "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort());
  // The dead proxy exposes a wrong choice: in the first case, preferring the lowercase name would
  // leave the live proxy's count unchanged, and in the last, honouring ALL_PROXY would keep
  // "hello" from arriving.
  struct Case {
    const char* upper;
    const char* lower;
    const char* all;
    bool atProxy;
  } cases[] = {
      {proxyUrl.c_str(), deadProxy.c_str(), nullptr, true},
      {"", proxyUrl.c_str(), nullptr, true},
      {nullptr, nullptr, deadProxy.c_str(), false},
  };
  for (const Case& c : cases) {
    test::ScopedEnv upper("HTTPS_PROXY", c.upper);
    test::ScopedEnv lower("https_proxy", c.lower);
    test::ScopedEnv all("all_proxy", c.all);
    test::ScopedEnv allUpper("ALL_PROXY", c.all);
    Transport fresh;
    Fetched fetched = fetch(fresh, server_.url("/ok"), c.atProxy ? 1s : 10s);
    if (c.atProxy) ++expectedAtProxy;
    // The silent proxy never passes anything on, so a request sent its way ends with an empty
    // body.
    EXPECT_EQ(fetched.body, c.atProxy ? "" : "hello") << (c.all ? "all_proxy" : c.lower);
    EXPECT_EQ(proxy.accepted(), expectedAtProxy) << (c.all ? "all_proxy" : c.lower);
  }
}

}  // namespace
}  // namespace talmor
