#include "sync/local_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "sync/index_format.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::ScopedTempDir;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(LocalIndexTest, KeysAreSimpleLowercase) {
  EXPECT_EQ(indexKey("Main.app/Contents/MacOS/Main"), "main.app/contents/macos/main");
  EXPECT_EQ(indexKey("Data/\xd0\x9c\xd0\x98\xd0\xa0.bmd"), "data/\xd0\xbc\xd0\xb8\xd1\x80.bmd");
}

// Entries set after an index was read, in no order, many of them more than once and some
// replacing what was read: written out in key order, each key once with the last of its
// entries, across more runs than are sorted in memory at a time.
TEST(LocalIndexTest, EntriesSetInAnyOrderWriteOutInKeyOrderWithTheLastOfEach) {
  ScopedTempDir dir;
  const std::string path = dir.sub("sync-index.json");
  std::map<std::string, indexEntry> expected;
  {
    LocalIndex stored;
    for (int i = 0; i < 4000; ++i) {
      const std::string key = "old/" + std::to_string(100000 + i);
      expected[key] = {i, i, sha256Hex(key)};
      stored.set(key, expected[key]);
    }
    writeLocalIndex(path, stored);
  }
  StoredIndex read = loadLocalIndex(path);
  ASSERT_TRUE(read.upToDate);
  LocalIndex& index = read.entries;
  uint32_t state = 12345;
  for (int i = 0; i < 40000; ++i) {
    state = state * 1103515245u + 12345u;
    const uint32_t n = state >> 8;
    const std::string key = n % 4 == 0 ? "old/" + std::to_string(100000 + n % 4000)
                                       : "new/" + std::to_string(n % 9000) + std::string(n % 40, 'x');
    const indexEntry entry{i, -i, n % 13 == 0 ? "text " + std::to_string(i)
                                              : sha256Hex(std::to_string(i))};
    index.set(key, entry);
    expected[key] = entry;
  }

  std::vector<std::pair<std::string, indexEntry>> inOrder;
  index.forEachInOrder([&](std::string_view key, const indexEntry& entry) {
    inOrder.emplace_back(std::string(key), entry);
  });
  EXPECT_EQ(index.size(), expected.size());
  const std::vector<std::pair<std::string, indexEntry>> wanted(expected.begin(), expected.end());
  EXPECT_TRUE(inOrder == wanted);
  LocalIndex model;
  for (const auto& [key, entry] : expected) model.set(key, entry);
  EXPECT_EQ(encodeLocalIndex(index), encodeLocalIndex(model));
  EXPECT_EQ(index.at("old/100007"), expected["old/100007"]);
}

// A pass looks entries up on several tasks while it sets others on one: a look-up finds the
// entry as it was when it began or as set since, never a torn or a lost one.
TEST(LocalIndexTest, LookUpsOnOtherTasksWhileOneTaskSetsEntries) {
  Sha256Digest digest;
  ASSERT_TRUE(parseDigest(kHashA, &digest));
  const auto key = [](int i) { return "data/file" + std::to_string(i) + ".bmd"; };
  LocalIndex index;
  for (int i = 0; i < 4000; ++i) index.set(key(i), i, i, digest);
  index.shareLookUps(4000);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      LocalIndex::Reader reader;
      do {
        for (int i = t; i < 4000; i += 4) {
          // The first half never changes; the second half gets a size one larger.
          const bool found = index.confirms(key(i), i, i, digest, &reader) ||
                             (i >= 2000 && index.confirms(key(i), i + 1, i, digest, &reader));
          if (!found) ++wrong;
        }
      } while (!done.load());
    });
  }
  for (int i = 2000; i < 4000; ++i) index.set(key(i), i + 1, i, digest);
  for (int i = 4000; i < 8000; ++i) index.set(key(i), i, i, digest);
  done.store(true);
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(index.size(), 8000u);
  for (int i = 2000; i < 8000; i += 997) {
    EXPECT_TRUE(index.confirms(key(i), i < 4000 ? i + 1 : i, i, digest)) << i;
  }
}

// Shared, the table cannot grow under the other tasks: keys beyond its room are left out
// (which only costs hashing them again), while the keys it holds can still be replaced.
TEST(LocalIndexTest, OnceSharedATableWithoutRoomLeavesNewKeysOut) {
  Sha256Digest digest;
  ASSERT_TRUE(parseDigest(kHashB, &digest));
  LocalIndex index;
  for (int i = 0; i < 100; ++i) index.set("old" + std::to_string(i), i, 0, digest);
  index.shareLookUps(0);
  size_t kept = 0;
  for (int i = 0; i < 300; ++i) {
    index.set("new" + std::to_string(i), i, 0, digest);
    kept += index.count("new" + std::to_string(i));
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 300u);
  EXPECT_EQ(index.size(), 100 + kept);
  index.set("old5", 55, 1, digest);
  EXPECT_EQ(index.at("old5"), (indexEntry{55, 1, kHashB}));
  EXPECT_FALSE(index.confirms("absent", 0, 0, digest));
  EXPECT_EQ(index.size(), 100 + kept);
}

}  // namespace
}  // namespace talmor
