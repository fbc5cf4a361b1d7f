// An archive download that breaks off keeps what it received, and the next installation asks
// the release channel only for the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/digest.h"
#include "core/settings.h"
#include "release/release_install.h"
#include "support/https_server.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

TEST(ArchiveResumeTest, ACutOffArchiveGoesOnWhereItStopped) {
  test::ScopedTempDir work;
  const std::string zip = work.sub("good.zip");
  std::string filler(300000, '\0');
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>('a' + (i * 7) % 26);
  test::makeZip(zip, "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"},{\"name\":\"data/a.pak\","
                     "\"data\":\"" + filler + "\"}]");
  const std::string archive = test::readTestFile(zip);
  const std::string digest = sha256Hex(archive);
  const size_t half = archive.size() / 2;

  test::TestHttpsServer server;
  std::mutex mutex;
  std::vector<std::string> ranges;
  std::atomic<int> requests{0};
  server.server().Get("/rel/" + digest + ".zip", [&](const httplib::Request& request,
                                                     httplib::Response& reply) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ranges.push_back(request.get_header_value("Range"));
    }
    if (requests++ > 0) {
      reply.set_content(archive, "application/zip");  // ranges answered by the server
      return;
    }
    reply.set_content_provider(archive.size(), "application/zip",
                               [&, half](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= half) return false;  // the connection breaks
                                 sink.write(archive.data(), half);
                                 return true;
                               });
  });
  server.start();
  Settings active;
  active.releaseBase = server.url("/rel/");
  active.testCaPem = test::testTls().caPem;
  ScopedSettings settings(active);

  const std::string dir = work.sub("Caches/Talmor");
  const Release release{1, digest, "bin/Game.exe", ""};
  EXPECT_TRUE(install(dir, release, false).failed());
  const std::string part = dir + "/" + kArchivePartPrefix + digest;
  EXPECT_TRUE(test::readTestFile(part) == archive.substr(0, half));

  Error installed = install(dir, release, false);
  ASSERT_TRUE(installed.ok()) << installed.text();
  EXPECT_TRUE(test::readTestFile(dir + "/" + digest + ".zip") == archive);
  EXPECT_FALSE(test::pathExists(part));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
}

}  // namespace
}  // namespace talmor
