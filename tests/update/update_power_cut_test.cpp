#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/settings.h"
#include "support/fake_platform.h"
#include "support/power_cut_disk.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"
#include "support/update_mirror.h"
#include "update/bundle_replacement.h"

namespace talmor {
namespace {

using test::readTestFile;

// A bundle swap, then the power goes before the relaunch: the new bundle must be whole at the
// bundle path and the old one whole beside it. Without flushes the swapped names are there and
// every file of the new bundle is empty.
TEST(UpdatePowerCutTest, ASwappedBundleIsOnTheDiskWhole) {
  const std::string missing = test::PowerCutDisk::missingFacility();
  if (!missing.empty()) GTEST_SKIP() << "no power cut to simulate: " << missing;
  test::PowerCutDisk disk;
  ASSERT_EQ(disk.error(), "");

  const std::string bundle = disk.path() + "/Apps/Talmor.app";
  test::writeTestFile(bundle + "/Contents/MacOS/Talmor", "running launcher", 0755);
  test::writeTestFile(bundle + "/Contents/Info.plist", "old plist");
  disk.settle();

  test::ScopedTempDir temp;
  test::FakePlatform platform;
  platform.executable = bundle + "/Contents/MacOS/Talmor";
  ScopedPlatform scopedPlatform(platform);
  test::StandInTools tools(temp.sub("bin"), {"xattr", "codesign"});
  test::ScopedEnv path("PATH", tools.searchPath().c_str());
  test::UpdateMirror mirror;
  test::launcherPackage(test::arm64Fixture()).write(temp.sub("package.zip"));
  const std::string package = readTestFile(temp.sub("package.zip"));
  mirror.serve("/m/updates/Talmor-macOS.zip", package);
  Settings chosen;
  chosen.syncBases = mirror.url("/m/client/");
  chosen.testCaPem = test::testTls().caPem;
  ScopedSettings active(chosen);

  SelfUpdateResult result = applyUpdate(sha256Hex(package));
  ASSERT_EQ(result.error.text(), "");
  ASSERT_TRUE(result.updated);
  const std::string newPlist = readTestFile(bundle + "/Contents/Info.plist");

  const std::string after = disk.cut();
  ASSERT_EQ(disk.error(), "");
  EXPECT_EQ(test::whatIsLeft(after + "/Apps/Talmor.app/Contents/MacOS/Talmor",
                             readTestFile(test::arm64Fixture())),
            "whole");
  EXPECT_EQ(test::whatIsLeft(after + "/Apps/Talmor.app/Contents/Info.plist", newPlist), "whole");
  EXPECT_FALSE(newPlist.empty());
  EXPECT_EQ(test::whatIsLeft(after + "/Apps/Talmor.app.old/Contents/MacOS/Talmor",
                             "running launcher"),
            "whole");
}

}  // namespace
}  // namespace talmor
