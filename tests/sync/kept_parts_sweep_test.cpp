// The sweep of cut-off passes and the kept parts of downloads: a part whose object is still
// wanted stays, any other goes, and a part is never a file the manifest's paths protect.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/temp_dir.h"
#include "sync/game_files.h"
#include "sync/pass_lock.h"

namespace talmor {
namespace {

TEST(KeptPartsSweepTest, KeepsThePartsOfWantedObjectsAndRemovesTheRest) {
  test::ScopedTempDir client;
  const std::string wanted(64, 'a');
  const std::string stale(64, 'b');
  test::writeTestFile(keptPartPath(client.sub("Data"), wanted), "half of a");
  test::writeTestFile(keptPartPath(client.sub("Data/deep"), stale), "half of b");
  test::writeTestFile(client.sub("Data/.talmor-12345"), "a temporary file");
  test::writeTestFile(client.sub("Data/file.pak"), "a file");

  // Without the manifest's word, parts stay.
  removePassLeftovers(client.path(), true);
  EXPECT_TRUE(test::pathExists(keptPartPath(client.sub("Data/deep"), stale)));
  EXPECT_FALSE(test::pathExists(client.sub("Data/.talmor-12345")));

  removePassLeftovers(client.path(), true, {},
                      [&](std::string_view digest) { return digest == wanted; });
  EXPECT_TRUE(test::pathExists(keptPartPath(client.sub("Data"), wanted)));
  EXPECT_FALSE(test::pathExists(keptPartPath(client.sub("Data/deep"), stale)));
  EXPECT_TRUE(test::pathExists(client.sub("Data/file.pak")));
}

}  // namespace
}  // namespace talmor
