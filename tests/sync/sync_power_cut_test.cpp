#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/settings.h"
#include "sync/local_index.h"
#include "sync/sync_client.h"
#include "support/mirror_tree.h"
#include "support/nginx_mirror.h"
#include "support/power_cut_disk.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::MirrorFile;
using test::readTestFile;

// A first pass into an empty game folder, then the power goes: everything the pass wrote, the
// files, the index and the approved digest, must be on the disk whole. Without flushes the
// names are there and their data is not.
TEST(SyncPowerCutTest, AFinishedPassIsOnTheDiskWhole) {
  const std::string missing = test::PowerCutDisk::missingFacility();
  if (!missing.empty()) GTEST_SKIP() << "no power cut to simulate: " << missing;
  test::PowerCutDisk disk;  // first, so that the pass's tasks see its mount
  ASSERT_EQ(disk.error(), "");

  std::vector<MirrorFile> files = {{"Main.app/Contents/MacOS/Main", std::string(90000, 'M'), true},
                                   {"fonts/a.ttf", std::string(5000, 'F')}};
  for (int i = 0; i < 40; ++i) {
    files.push_back({"Data/World1/f" + std::to_string(i) + ".bmd", "content " + std::to_string(i)});
  }
  test::ScopedTempDir temp;
  test::writeMirrorTree(temp.sub("mirror"), files);
  test::NginxMirror mirror(temp.sub("mirror"));
  ASSERT_TRUE(mirror.running()) << mirror.startError();
  Settings active = builtInSettings();
  active.personal = "yes";
  active.syncBases = mirror.base();
  active.manifestName = "manifest-macos.json";
  active.syncAuth = "";
  active.testCaPem = test::testTls().caPem;
  ScopedSettings scoped(active);

  SyncResult result = syncClient(disk.path(), [](const std::string&) {});
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  ASSERT_EQ(result.count, static_cast<int>(files.size()));

  const std::string after = disk.cut();
  ASSERT_EQ(disk.error(), "");
  for (const MirrorFile& file : files) {
    EXPECT_EQ(test::whatIsLeft(after + "/DaZedi/" + file.path, file.content), "whole")
        << file.path;
  }
  EXPECT_EQ(readLocalIndex(after + "/sync-index.json").size(), files.size());
  EXPECT_EQ(readTestFile(after + "/approved.sha256"), sha256Hex(files[0].content));
}

}  // namespace
}  // namespace talmor
