#include "core/disk_flush.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_system.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

// Every file and folder of a tree is flushed, each folder after what it holds; a link is not
// followed, so nothing outside the tree is touched.
TEST(DiskFlushTest, ATreeIsFlushedFromTheLeavesUp) {
  test::ScopedTempDir dir;
  const std::string tree = resolveLinks(dir.path()).value() + "/Talmor.app";
  test::writeTestFile(tree + "/Contents/MacOS/Talmor", "x", 0755);
  test::writeTestFile(tree + "/Contents/Info.plist", "p");
  test::writeTestFile(dir.sub("outside"), "o");
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), (tree + "/Contents/link").c_str()), 0);

  std::vector<std::string> flushed;
  test::FakePlatform fake;
  fake.beforeFlush = [&](int fd) { flushed.push_back(test::descriptorPath(fd)); };
  ScopedPlatform scoped(fake);
  ASSERT_EQ(syncTree(tree, Flush::Ordered).text(), "");

  auto at = [&](const std::string& path) {
    return std::find(flushed.begin(), flushed.end(), path) - flushed.begin();
  };
  EXPECT_EQ(flushed.size(), 5u);
  EXPECT_LT(at(tree + "/Contents/MacOS/Talmor"), at(tree + "/Contents/MacOS"));
  EXPECT_LT(at(tree + "/Contents/MacOS"), at(tree + "/Contents"));
  EXPECT_LT(at(tree + "/Contents/Info.plist"), at(tree + "/Contents"));
  EXPECT_EQ(at(tree), 4);
}

TEST(DiskFlushTest, FailuresCarryTheSystemsTextAndThePath) {
  test::ScopedTempDir dir;
  EXPECT_EQ(syncFolder(dir.sub("gone"), Flush::Ordered).text(),
            "open " + dir.sub("gone") + ": No such file or directory");
  EXPECT_EQ(syncTree(dir.sub("gone"), Flush::Ordered).text(),
            "open " + dir.sub("gone") + ": No such file or directory");
  test::FakePlatform fake;
  fake.flushFailure = EIO;
  ScopedPlatform scoped(fake);
  EXPECT_EQ(syncFolder(dir.path(), Flush::Durable).text(),
            "fsync " + dir.path() + ": Input/output error");
  // A file system that cannot flush a folder at all leaves nothing more to do.
  fake.flushFailure = EINVAL;
  EXPECT_EQ(syncFolder(dir.path(), Flush::Durable).text(), "");
}

// The system's own flushes, both strengths, on a file and a folder: on macOS the fcntl
// commands themselves.
TEST(DiskFlushTest, TheSystemFlushesFilesAndFoldersAtBothStrengths) {
  test::ScopedTempDir dir;
  test::writeTestFile(dir.sub("a/b"), "data");
  for (Flush strength : {Flush::Ordered, Flush::Durable}) {
    EXPECT_EQ(syncTree(dir.path(), strength).text(), "");
    EXPECT_EQ(syncFolder(dir.sub("a"), strength).text(), "");
  }
}

}  // namespace
}  // namespace talmor
