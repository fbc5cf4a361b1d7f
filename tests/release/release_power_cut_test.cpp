#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/settings.h"
#include "release/release_install.h"
#include "support/power_cut_disk.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::readTestFile;

// An installation, then the power goes: the archive and installed.json must be whole. Without
// flushes both are empty, and the empty record used to refuse every later release.
TEST(ReleasePowerCutTest, AnInstalledReleaseIsOnTheDiskWhole) {
  const std::string missing = test::PowerCutDisk::missingFacility();
  if (!missing.empty()) GTEST_SKIP() << "no power cut to simulate: " << missing;
  test::PowerCutDisk disk;
  ASSERT_EQ(disk.error(), "");

  test::ScopedTempDir temp;
  test::makeZip(temp.sub("good.zip"),
                "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"},"
                "{\"name\":\"data/a.pak\",\"data\":\"aaaa\",\"method\":\"deflated\"}]");
  const std::string archive = readTestFile(temp.sub("good.zip"));
  const std::string digest = sha256Hex(archive);
  test::ReleaseServer server;
  server.put(digest + ".zip", archive);
  server.start();
  Settings chosen;
  chosen.releaseBase = server.base();
  chosen.testCaPem = test::testTls().caPem;
  ScopedSettings active(chosen);

  const std::string dir = disk.path() + "/Caches/Talmor";
  Error installed = install(dir, Release{4, digest, "bin/Game.exe", "Новости"}, false);
  ASSERT_TRUE(installed.ok()) << installed.text();
  const std::string record = readTestFile(dir + "/installed.json");

  const std::string after = disk.cut();
  ASSERT_EQ(disk.error(), "");
  EXPECT_EQ(test::whatIsLeft(after + "/Caches/Talmor/installed.json", record), "whole");
  EXPECT_EQ(test::whatIsLeft(after + "/Caches/Talmor/" + digest + ".zip", archive), "whole");
}

}  // namespace
}  // namespace talmor
