/*
 * Exercises temporary files and folders in real directories: create, write, then either commit
 * onto a target name or let the owner go out of scope. The inner braces end that lifetime, so the
 * checks after them see what the destructor left on disk. The flush tests install a fake platform
 * through ScopedPlatform, which has to be in place before the file is committed.
 */
#include "core/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/file_system.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

TEST(TempFileTest, RemovedUnlessCommitted) {
  test::ScopedTempDir dir;
  std::string abandoned;
  {
    Result<TempFile> file = TempFile::create(dir.path(), ".talmor-", 0600);
    ASSERT_TRUE(file.ok()) << file.error().text();
    abandoned = file.value().path();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test: 0
    // on a match, npos otherwise.
    EXPECT_EQ(abandoned.rfind(dir.path() + "/.talmor-", 0), 0u);
    EXPECT_TRUE(test::pathExists(abandoned));
  }
  EXPECT_FALSE(test::pathExists(abandoned));

  Result<TempFile> file = TempFile::create(dir.path(), ".talmor-", 0600);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file.value().write("data", 4).ok());
  struct stat status;
  ASSERT_EQ(::stat(file.value().path().c_str(), &status), 0);
  // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
  // bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_TRUE(file.value().commit(dir.sub("target")).ok());
  EXPECT_EQ(test::readTestFile(dir.sub("target")), "data");
  EXPECT_EQ(test::listFolder(dir.path()), std::vector<std::string>{"target"});
}

struct Flushed {
  std::string path;
  bool targetThere;
  bool operator==(const Flushed&) const = default;
};

// The data reaches the disk before the rename names it, and the folder after it, whether the
// writer closed the file before committing or not.
TEST(TempFileTest, CommitFlushesTheDataBeforeTheRenameAndTheFolderAfterIt) {
  for (bool closedFirst : {false, true}) {
    test::ScopedTempDir dir;
    // The recorded paths are compared as text, so links are resolved first; otherwise one folder
    // could appear under two spellings.
    const std::string folder = resolveLinks(dir.path()).value();
    const std::string target = folder + "/target";
    std::vector<Flushed> flushes;
    test::FakePlatform fake;
    fake.beforeFlush = [&](int fd) {
      // Whether the target exists at this moment dates the flush: false means before the rename,
      // true after it.
      flushes.push_back({test::descriptorPath(fd), test::pathExists(target)});
    };
    ScopedPlatform scoped(fake);
    Result<TempFile> file = TempFile::create(folder, ".talmor-", 0600);
    ASSERT_TRUE(file.ok());
    const std::string temporary = file.value().path();
    ASSERT_TRUE(file.value().write("data", 4).ok());
    if (closedFirst) ASSERT_TRUE(file.value().close().ok());
    ASSERT_TRUE(file.value().commit(target).ok());
    // The whole list is compared, so a second flush of the data after an early close would fail
    // here too.
    EXPECT_EQ(flushes, (std::vector<Flushed>{{temporary, false}, {folder, true}})) << closedFirst;
    EXPECT_EQ(test::readTestFile(target), "data");
  }
}

TEST(TempFileTest, AFailedFlushLeavesTheTargetAlone) {
  test::ScopedTempDir dir;
  test::writeTestFile(dir.sub("target"), "old");
  test::FakePlatform fake;
  fake.flushFailure = EIO;
  ScopedPlatform scoped(fake);
  {
    Result<TempFile> file = TempFile::create(dir.path(), ".talmor-", 0600);
    ASSERT_TRUE(file.ok());
    const std::string temporary = file.value().path();
    ASSERT_TRUE(file.value().write("new", 3).ok());
    EXPECT_EQ(file.value().commit(dir.sub("target")).text(),
              "fsync " + temporary + ": Input/output error");
  }
  EXPECT_EQ(test::readTestFile(dir.sub("target")), "old");
  // The failed commit keeps the old target, and leaving the scope has removed the temporary file
  // beside it.
  EXPECT_EQ(test::listFolder(dir.path()), std::vector<std::string>{"target"});
}

TEST(TempFileTest, FailsWithTheSystemTextInAMissingFolder) {
  test::ScopedTempDir dir;
  Result<TempFile> file = TempFile::create(dir.sub("nowhere"), ".talmor-", 0600);
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().text().find("No such file or directory"), std::string::npos);
}

TEST(TempFolderTest, RemovedWithItsContents) {
  test::ScopedTempDir dir;
  std::string path;
  {
    Result<TempFolder> folder = TempFolder::create(dir.path(), "client-");
    ASSERT_TRUE(folder.ok());
    path = folder.value().path();
    // The file lies two folders down, so a plain rmdir of the path would fail and the removal has
    // to be recursive.
    test::writeTestFile(path + "/a/b/c", "x");
  }
  EXPECT_FALSE(test::pathExists(path));
}

}  // namespace
}  // namespace talmor
