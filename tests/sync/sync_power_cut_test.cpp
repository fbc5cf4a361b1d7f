#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "sync/index_format.h"
#include "sync/sync_client.h"
#include "support/fake_platform.h"
#include "support/mirror_tree.h"
#include "support/nginx_mirror.h"
#include "support/power_cut_disk.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::MirrorFile;

std::vector<MirrorFile> clientFiles() {
  std::vector<MirrorFile> files = {{"Main.app/Contents/MacOS/Main", std::string(90000, 'M'), true},
                                   {"fonts/a.ttf", std::string(5000, 'F')}};
  for (int i = 0; i < 40; ++i) {
    files.push_back({"Data/World" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bmd",
                     "content " + std::to_string(i)});
  }
  return files;
}

// A first pass of `files` into an empty game folder against a real nginx mirror.
class SyncPowerCutTest : public ::testing::Test {
 protected:
  SyncResult firstPass(const std::string& root, const std::vector<MirrorFile>& files) {
    test::writeMirrorTree(temp_.sub("mirror"), files);
    mirror_ = std::make_unique<test::NginxMirror>(temp_.sub("mirror"));
    if (!mirror_->running()) return {0, Error(mirror_->startError())};
    ScopedSettings scoped(test::personalSettingsFor(*mirror_));
    return syncClient(root, [](const std::string&) {});
  }

  test::ScopedTempDir temp_;
  std::unique_ptr<test::NginxMirror> mirror_;
};

// Then the power goes: everything the pass wrote, the files, the index and the approved digest,
// must be on the disk whole. Without flushes the names are there and their data is not.
TEST_F(SyncPowerCutTest, AFinishedPassIsOnTheDiskWhole) {
  const std::string missing = test::PowerCutDisk::missingFacility();
  if (!missing.empty()) GTEST_SKIP() << "no power cut to simulate: " << missing;
  test::PowerCutDisk disk;  // first, so that the pass's tasks see its mount
  ASSERT_EQ(disk.error(), "");

  const std::vector<MirrorFile> files = clientFiles();
  SyncResult result = firstPass(disk.path(), files);
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  ASSERT_EQ(result.count, static_cast<int>(files.size()));

  const std::string after = disk.cut();
  ASSERT_EQ(disk.error(), "");
  for (const MirrorFile& file : files) {
    EXPECT_EQ(test::whatIsLeft(after + "/DaZedi/" + file.path, file.content), "whole")
        << file.path;
  }
  EXPECT_EQ(readLocalIndex(after + "/sync-index.json").size(), files.size());
  EXPECT_EQ(test::readTestFile(after + "/approved.sha256"), sha256Hex(files[0].content));
}

// The index and the approved digest vouch for the downloads only once these are on the disk:
// every downloaded file's data, and every folder that took one, is flushed before the first
// file of the game folder itself is.
TEST_F(SyncPowerCutTest, TheIndexAndTheApprovedDigestComeAfterTheFilesTheyVouchFor) {
  const std::string root = resolveLinks(temp_.path()).value() + "/root";
  ASSERT_TRUE(makeFolders(root, 0700).ok());
  std::vector<std::string> flushed;
  std::mutex flushedLock;
  test::FakePlatform fake;
  fake.beforeFlush = [&](int fd) {
    std::lock_guard<std::mutex> lock(flushedLock);
    flushed.push_back(test::descriptorPath(fd));
  };
  ScopedPlatform scoped(fake);

  const std::vector<MirrorFile> files = clientFiles();
  SyncResult result = firstPass(root, files);
  ASSERT_TRUE(result.error.ok()) << result.error.text();

  auto firstOf = [&](auto&& wanted) {
    return std::find_if(flushed.begin(), flushed.end(), wanted) - flushed.begin();
  };
  const auto firstStateFile = firstOf([&](const std::string& path) {
    return parentFolder(path) == root && baseName(path).starts_with(".talmor-");
  });
  ASSERT_LT(firstStateFile, static_cast<long>(flushed.size())) << "the index was never flushed";
  std::vector<std::string> before(flushed.begin(), flushed.begin() + firstStateFile);
  EXPECT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& path) {
                            return baseName(path).starts_with(".talmor-");
                          }),
            static_cast<long>(files.size()));
  for (const std::string& folder : {"Main.app/Contents/MacOS", "fonts", "Data/World0",
                                    "Data/World1"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), root + "/DaZedi/" + folder), before.end())
        << folder;
  }
}

}  // namespace
}  // namespace talmor
