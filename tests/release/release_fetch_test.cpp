#include "release/release_fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/raw_tls_server.h"
#include "support/release_channel.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

constexpr int64_t kMiB = 1048576;

Settings channel(const std::string& base, bool trustTestCa = true) {
  Settings s;
  s.releaseBase = base;
  if (trustTestCa) s.testCaPem = test::testTls().caPem;
  return s;
}

struct Fetched {
  Error error;
  std::string body;
};

Fetched fetchInto(const std::string& name, int64_t limit) {
  Fetched fetched;
  fetched.error = fetch(
      name,
      [&fetched](std::string_view bytes) {
        fetched.body.append(bytes);
        return Error::none();
      },
      limit);
  return fetched;
}

class ReleaseFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put("release.json", "record");
    server.put("exact", std::string(kMiB, 'x'));
    server.server().server().Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/rel/release.json");
    });
    server.server().server().Get("/rel/declared-long",
                                 [](const httplib::Request&, httplib::Response& r) {
                                   r.set_content(std::string(kMiB + 1, 'x'), "text/plain");
                                 });
    server.server().server().Get(
        "/rel/chunked-long", [](const httplib::Request&, httplib::Response& r) {
          r.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset > kMiB) {
              sink.done();
              return true;
            }
            std::string block(64 * 1024, 'y');
            return sink.write(block.data(), block.size());
          });
        });
    server.start();
  }

  test::ReleaseServer server;
};

TEST_F(ReleaseFetchTest, BaseThatIsNoPlainHttpsFolderSendsNothing) {
  const std::string host = "127.0.0.1:" + std::to_string(server.server().port());
  for (const std::string& base : std::vector<std::string>{
           "", "http://" + host + "/rel/", "https://" + host + "/rel/?x=1",
        "https://" + host + "/rel/?", "https://" + host + "/rel/#", "https://" + host + "/rel#top",
        "https://user@" + host + "/rel/", "https://user:secret@" + host + "/rel/",
        "https://@" + host + "/rel/", "https:///rel/", "https://", "not a url",
        "ftp://" + host + "/rel/", "/rel/"}) {
    ScopedSettings active(channel(base));
    EXPECT_EQ(fetchInto("release.json", kMiB).error.text(), "Канал обновлений ещё не подключён")
        << base;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ReleaseFetchTest, OneSlashBeforeTheNameWithOrWithoutTrailingSlash) {
  const std::string withSlash = server.base();
  const std::string withoutSlash = withSlash.substr(0, withSlash.size() - 1);
  std::string upperScheme = "HTTPS" + withoutSlash.substr(5);
  for (const std::string& base : std::vector<std::string>{withSlash, withoutSlash, upperScheme}) {
    ScopedSettings active(channel(base));
    Fetched fetched = fetchInto("release.json", kMiB);
    EXPECT_TRUE(fetched.error.ok()) << base << ": " << fetched.error.text();
    EXPECT_EQ(fetched.body, "record");
  }
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/rel/release.json", "/rel/release.json",
                                                      "/rel/release.json"}));
}

TEST_F(ReleaseFetchTest, AnswersOtherThanOkAreUnavailable) {
  {
    ScopedSettings active(channel(server.server().url("/")));
    EXPECT_EQ(fetchInto("moved", kMiB).error.text(), "Обновление недоступно");
  }
  ScopedSettings active(channel(server.base()));
  EXPECT_EQ(fetchInto("missing", kMiB).error.text(), "Обновление недоступно");
  EXPECT_EQ(fetchInto("declared-long", kMiB).error.text(), "Обновление недоступно");
  EXPECT_TRUE(fetchInto("declared-long", kMiB + 1).error.ok());
  // The redirect was taken as the answer: its target was never asked for.
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{"/moved", "/rel/missing", "/rel/declared-long",
                                      "/rel/declared-long"}));
}

TEST_F(ReleaseFetchTest, LimitHoldsForWhatArrives) {
  ScopedSettings active(channel(server.base()));
  Fetched exact = fetchInto("exact", kMiB);
  EXPECT_TRUE(exact.error.ok()) << exact.error.text();
  EXPECT_EQ(exact.body.size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(fetchInto("exact", kMiB - 1).error.text(), "Обновление недоступно");
  Fetched chunked = fetchInto("chunked-long", kMiB);
  EXPECT_EQ(chunked.error.text(), "Файл слишком велик");
  EXPECT_LE(chunked.body.size(), static_cast<size_t>(kMiB));
}

TEST_F(ReleaseFetchTest, SinkFailureIsHandedUpUnchanged) {
  ScopedSettings active(channel(server.base()));
  Error error = fetch(
      "release.json", [](std::string_view) { return Error("write /x: No space left on device"); },
      kMiB);
  EXPECT_EQ(error.text(), "write /x: No space left on device");
}

TEST_F(ReleaseFetchTest, ItsConnectionIsClosedOnExec) {
  ScopedSettings active(channel(server.base()));
  // Read while the request is open: the connection ends with it.
  std::vector<int> descriptorFlags;
  Error error = fetch(
      "release.json",
      [&](std::string_view) {
        for (int fd : test::connectionsTo(server.server().port())) {
          descriptorFlags.push_back(::fcntl(fd, F_GETFD));
        }
        return Error::none();
      },
      kMiB);
  ASSERT_TRUE(error.ok()) << error.text();
  ASSERT_FALSE(descriptorFlags.empty());
  for (int flags : descriptorFlags) EXPECT_EQ(flags, FD_CLOEXEC);
}

TEST_F(ReleaseFetchTest, TakesTheProxyFromTheEnvironment) {
  const int proxyPort = test::closedLoopbackPort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  ScopedSettings active(channel(server.base()));
  std::vector<std::unique_ptr<test::ScopedEnv>> environment;
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) {
    environment.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
  }
  {
    test::ScopedEnv viaProxy("https_proxy", proxy.c_str());
    EXPECT_EQ(fetchInto("release.json", kMiB)
                  .error.text()
                  .rfind("Failed to connect to 127.0.0.1 port " + std::to_string(proxyPort), 0),
              0u);
    EXPECT_EQ(server.requests(), 0);
    test::ScopedEnv exempt("no_proxy", "127.0.0.1");
    EXPECT_EQ(fetchInto("release.json", kMiB).body, "record");
  }
  EXPECT_EQ(server.requests(), 1);
  // No other variable names a proxy for an HTTPS request.
  test::ScopedEnv all("all_proxy", proxy.c_str());
  test::ScopedEnv allUpper("ALL_PROXY", proxy.c_str());
  test::ScopedEnv http("http_proxy", proxy.c_str());
  EXPECT_EQ(fetchInto("release.json", kMiB).body, "record");
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(ReleaseFetchTest, TransportFailuresCarryTheClientsOwnText) {
  {
    // The test authority is not trusted without testCaPem.
    ScopedSettings active(channel(server.base(), /*trustTestCa=*/false));
    EXPECT_EQ(fetchInto("release.json", kMiB).error.text(),
              "SSL certificate problem: unable to get local issuer certificate");
  }
  const std::string base = server.base();
  server.server().stop();
  ScopedSettings active(channel(base));
  EXPECT_EQ(fetchInto("release.json", kMiB).error.text().rfind("Failed to connect to 127.0.0.1", 0),
            0u);
}

}  // namespace
}  // namespace talmor
