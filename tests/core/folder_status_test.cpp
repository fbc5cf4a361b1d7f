/*
 * Checks that a lookup relative to a folder agrees with statFollow on the joined path: same
 * success, same error text, same inode and size. The reference is asked anew for each name, so no
 * expected values are spelled out.
 */
#include "core/folder_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/file_system.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

TEST(FolderStatusTest, AnswersLikeStatFollowOnTheJoinedPath) {
  test::ScopedTempDir dir;
  test::writeTestFile(dir.sub("client/Data/a.bmd"), "12345");
  ASSERT_EQ(::symlink("Data/a.bmd", dir.sub("client/link").c_str()), 0);
  // The link exists but its target does not, so a lookup that follows links must fail here.
  ASSERT_EQ(::symlink("nowhere", dir.sub("client/broken").c_str()), 0);

  // The second folder is never created: constructing the status on it is fine, and each lookup
  // then reports the error.
  for (const std::string& folder : {dir.sub("client"), dir.sub("missing")}) {
    SCOPED_TRACE(folder);
    const FolderStatus status(folder);
    for (const char* relative : {"Data/a.bmd", "link", "broken", "Data/none", "Data", "none/x"}) {
      Result<struct stat> expected = statFollow(joinPath(folder, relative));
      Result<struct stat> found = status.status(relative);
      ASSERT_EQ(found.ok(), expected.ok()) << relative;
      if (!found.ok()) {
        EXPECT_EQ(found.error().text(), expected.error().text()) << relative;
      } else {
        EXPECT_EQ(found.value().st_ino, expected.value().st_ino) << relative;
        EXPECT_EQ(found.value().st_size, expected.value().st_size) << relative;
      }
    }
  }
}

}  // namespace
}  // namespace talmor
