#include "core/retrying_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::pathExists;
using test::ScopedTempDir;

TEST(RemoveLaterTest, StopsOnceThePathIsGone) {
  ScopedTempDir dir;
  test::writeTestFile(dir.sub("tree/a/b"), "x");
  removeLater(dir.sub("tree"), true);
  EXPECT_FALSE(pathExists(dir.sub("tree")));
  removeLater(dir.sub("tree"), true);  // already gone: one attempt, no wait
  removeLater(dir.sub("file"), false);

  // A folder that is still in use empties out a little later: the removal keeps trying.
  test::writeTestFile(dir.sub("busy/file"), "x");
  std::thread emptier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::filesystem::remove(dir.sub("busy/file"));
  });
  removeLater(dir.sub("busy"), false);
  emptier.join();
  EXPECT_FALSE(pathExists(dir.sub("busy")));
}

TEST(RemoveLaterTest, GivesUpInSilenceAfterTwentyTries) {
  ScopedTempDir dir;
  test::writeTestFile(dir.sub("busy/file"), "x");
  const auto start = std::chrono::steady_clock::now();
  removeLater(dir.sub("busy"), false);  // a single removal cannot take a folder with contents
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19 * 500));
  EXPECT_TRUE(pathExists(dir.sub("busy/file")));
}

}  // namespace
}  // namespace talmor
