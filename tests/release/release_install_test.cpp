#include "release/release_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "core/settings.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

const char kRejected[] = "Версия отклонена";

mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

std::string installedJson(int64_t version, const std::string& digest) {
  return "{\"Version\":" + std::to_string(version) + ",\"SHA256\":\"" + digest +
         "\",\"Entry\":\"bin/Game.exe\",\"News\":\"\"}";
}

class ReleaseInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = work.sub("good.zip");
    test::makeZip(path, "[{\"name\":\"bin/\"},{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"},"
                        "{\"name\":\"data/a.pak\",\"data\":\"aaaa\",\"method\":\"deflated\"}]");
    archive = test::readTestFile(path);
    digest = sha256Hex(archive);
    server.put(digest + ".zip", archive);
    server.start();
    Settings s;
    s.releaseBase = server.base();
    s.testCaPem = test::testTls().caPem;
    active = std::make_unique<ScopedSettings>(s);
  }

  Release offer(int64_t version) { return Release{version, digest, "bin/Game.exe", "Новости"}; }
  std::string cached() const { return dir + "/" + digest + ".zip"; }
  // Every name in the install folder that is no lasting result of an installation.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : test::listFolder(dir)) {
      if (name.rfind("patch-", 0) == 0 || name.rfind("client-", 0) == 0 ||
          name.rfind("state-", 0) == 0) {
        found.push_back(name);
      }
    }
    return found;
  }

  test::ScopedTempDir work;
  std::string dir = work.sub("Caches/Talmor");
  test::ReleaseServer server;
  std::unique_ptr<ScopedSettings> active;
  std::string archive;
  std::string digest;
};

TEST_F(ReleaseInstallTest, FirstInstallationKeepsTheArchiveAndTheRecord) {
  Release release{3, digest, "bin/Game.exe", "<b>Tom & Jerry</b>\xe2\x80\xa8 \"x\"\\ \xff"};
  Error error = install(dir, release, /*play=*/false);
  ASSERT_TRUE(error.ok()) << error.text();
  EXPECT_EQ(modeOf(work.sub("Caches")), S_IFDIR | 0700);
  EXPECT_EQ(modeOf(dir), S_IFDIR | 0700);
  EXPECT_EQ(test::readTestFile(cached()), archive);
  EXPECT_EQ(modeOf(cached()), S_IFREG | 0600);
  EXPECT_EQ(test::readTestFile(dir + "/installed.json"),
            "{\"Version\":3,\"SHA256\":\"" + digest +
                "\",\"Entry\":\"bin/Game.exe\",\"News\":"
                "\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\\u2028 \\\"x\\\"\\\\ \\ufffd\"}");
  EXPECT_EQ(modeOf(dir + "/installed.json"), S_IFREG | 0600);
  EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{digest + ".zip", "installed.json"}));
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/rel/" + digest + ".zip"}));
}

TEST_F(ReleaseInstallTest, PlayInstallsAndThenNeedsWindows) {
  EXPECT_EQ(install(dir, offer(2), /*play=*/true).text(), "Клиент требует Windows");
  EXPECT_EQ(test::readTestFile(dir + "/installed.json"),
            "{\"Version\":2,\"SHA256\":\"" + digest +
                "\",\"Entry\":\"bin/Game.exe\",\"News\":\"Новости\"}");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReleaseInstallTest, OlderOrConflictingOffersAreRefusedBeforeAnyDownload) {
  const std::string other(64, 'b');
  const std::pair<std::string, Release> cases[] = {
      {installedJson(5, digest), offer(4)},
      {installedJson(5, other), offer(5)},
  };
  for (const auto& [stored, offered] : cases) {
    test::writeTestFile(dir + "/installed.json", stored, 0600);
    EXPECT_EQ(install(dir, offered, false).text(), kRejected) << stored;
    EXPECT_EQ(test::readTestFile(dir + "/installed.json"), stored);
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{"installed.json"}));
}

// What a power cut leaves of a record being written, or any other damage, is no record: the
// offer installs and writes a sound one, where refusing would refuse every release for good.
TEST_F(ReleaseInstallTest, AnEmptyOrDamagedRecordCountsAsNone) {
  const std::string damaged[] = {
      "",
      "{\"Version\":9,\"SHA256\":\"" + digest + "\"",
      "{\"Version\":\"9\"}",
      "{\"Version\":9.5}",
      "[]",
      std::string(4096, '\0'),
  };
  for (const std::string& stored : damaged) {
    test::writeTestFile(dir + "/installed.json", stored, 0600);
    EXPECT_TRUE(install(dir, offer(6), false).ok()) << stored;
    EXPECT_EQ(test::readTestFile(dir + "/installed.json").rfind("{\"Version\":6,", 0), 0u);
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReleaseInstallTest, UnreadableRecordGivesTheSystemsText) {
  ASSERT_EQ(::mkdir(work.sub("Caches").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/installed.json").c_str(), 0700), 0);
  EXPECT_EQ(install(dir, offer(1), false).text(),
            "read " + dir + "/installed.json: Is a directory");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ReleaseInstallTest, SameReleaseAgainUsesTheIntactArchive) {
  ASSERT_TRUE(install(dir, offer(5), false).ok());
  EXPECT_EQ(server.requests(), 1);
  // Keys in other case and unknown keys are read back too.
  test::writeTestFile(dir + "/installed.json",
                      "{\"version\":5,\"sha256\":\"" + digest + "\",\"entry\":\"x\",\"more\":1}",
                      0600);
  EXPECT_TRUE(install(dir, offer(5), false).ok());
  EXPECT_TRUE(install(dir, offer(6), false).ok());
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(test::readTestFile(dir + "/installed.json").rfind("{\"Version\":6,", 0), 0u);
}

TEST_F(ReleaseInstallTest, LongestNewsStillReadsBack) {
  // The longest record a 1 MiB release.json can carry grows sixfold when its "<" are escaped.
  Release release = offer(5);
  release.News = std::string(780000, '<');
  ASSERT_TRUE(install(dir, release, false).ok());
  EXPECT_GT(test::readTestFile(dir + "/installed.json").size(), 4000000u);
  EXPECT_TRUE(install(dir, release, false).ok());
}

TEST_F(ReleaseInstallTest, DamagedCachedArchiveIsFetchedAgain) {
  test::writeTestFile(cached(), archive.substr(0, archive.size() - 1), 0600);
  ASSERT_TRUE(install(dir, offer(1), false).ok());
  EXPECT_EQ(test::readTestFile(cached()), archive);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReleaseInstallTest, DownloadWithAnotherDigestIsDiscarded) {
  const std::string damaged = "an old damaged copy";
  test::writeTestFile(cached(), damaged, 0600);
  server.put(digest + ".zip", archive + "tail");
  EXPECT_EQ(install(dir, offer(1), false).text(), "Контрольная сумма не совпала");
  EXPECT_EQ(test::readTestFile(cached()), damaged);
  EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{digest + ".zip"}));

  server.put(digest + ".zip", "");
  EXPECT_EQ(install(dir, offer(1), false).text(), "Контрольная сумма не совпала");
  EXPECT_EQ(test::listFolder(dir), (std::vector<std::string>{digest + ".zip"}));
}

TEST_F(ReleaseInstallTest, FetchFailuresAreHandedUpAndLeaveNothing) {
  Release missing = offer(1);
  missing.SHA256 = std::string(64, 'c');
  EXPECT_EQ(install(dir, missing, false).text(), "Обновление недоступно");
  EXPECT_EQ(test::listFolder(dir), std::vector<std::string>{});
  Settings unconnected;
  ScopedSettings none(unconnected);
  EXPECT_EQ(install(dir, offer(1), false).text(), "Канал обновлений ещё не подключён");
  EXPECT_EQ(test::listFolder(dir), std::vector<std::string>{});
}

TEST_F(ReleaseInstallTest, UnsoundArchiveKeepsTheOldRecord) {
  ASSERT_TRUE(install(dir, offer(1), false).ok());
  const std::string before = test::readTestFile(dir + "/installed.json");
  const std::string path = work.sub("bad.zip");
  test::makeZip(path, "[{\"name\":\"bin/Game.exe\"},{\"name\":\"../evil\"}]");
  const std::string bad = test::readTestFile(path);
  server.put(sha256Hex(bad) + ".zip", bad);
  Release release{2, sha256Hex(bad), "bin/Game.exe", ""};
  EXPECT_EQ(install(dir, release, true).text(), "Некорректный путь в ZIP");
  EXPECT_EQ(test::readTestFile(dir + "/installed.json"), before);
  // The verified download stays; the test extraction does not.
  EXPECT_EQ(test::readTestFile(dir + "/" + sha256Hex(bad) + ".zip"), bad);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace talmor
