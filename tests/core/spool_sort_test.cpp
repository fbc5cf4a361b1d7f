#include "core/spool_sort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace talmor {
namespace {

// A record: its size as four bytes, then its key.
size_t recordSize(const char* head) {
  uint32_t size = 0;
  std::memcpy(&size, head, 4);
  return size;
}
std::string_view keyOf(const char* record) { return {record + 4, recordSize(record) - 4}; }
constexpr SpoolRecordLayout kLayout{4, recordSize, keyOf};

void append(SpoolFile& spool, const std::string& key) {
  const uint32_t size = static_cast<uint32_t>(4 + key.size());
  spool.append(&size, 4);
  spool.append(key.data(), key.size());
}

// The keys in key order, and whether every record was read.
std::pair<std::vector<std::string>, bool> inOrder(const SpoolFile& spool, uint64_t sortedEnd,
                                                  const std::set<uint64_t>& dropped) {
  std::vector<std::string> keys;
  const bool whole = forEachRecordInKeyOrder(
      spool, sortedEnd, kLayout,
      [&](std::string_view, uint64_t offset) { return dropped.count(offset) == 0; },
      [&](std::string_view record) { keys.emplace_back(keyOf(record.data())); });
  return {keys, whole};
}

// A sorted stretch and a tail in no order, many times what is sorted in memory at a time: every
// record kept comes out once, in key order, across the runs; the records dropped, in the
// sorted stretch and in the tail, do not.
TEST(SpoolSortTest, MergesTheSortedStretchWithTheTailSortedInRuns) {
  test::ScopedTempDir dir;
  SpoolFile spool(SpoolPlace{dir.path(), ".spool-"});
  std::vector<std::string> expected;
  std::set<uint64_t> dropped;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "a" + std::to_string(100000 + i);
    if (i % 9 == 0) {
      dropped.insert(spool.size());
    } else {
      expected.push_back(key);
    }
    append(spool, key);
  }
  const uint64_t sortedEnd = spool.size();
  uint32_t state = 7;
  for (int i = 0; i < 6000; ++i) {
    state = state * 1103515245u + 12345u;
    const std::string key = std::to_string(i) + "-" + std::string(state % 700, 'k');
    if (i % 7 == 0) {
      dropped.insert(spool.size());
    } else {
      expected.push_back(key);
    }
    append(spool, key);
  }
  ASSERT_GT(spool.size() - sortedEnd, 2u << 20);
  std::sort(expected.begin(), expected.end());
  const auto [keys, whole] = inOrder(spool, sortedEnd, dropped);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(keys == expected) << keys.size() << " of " << expected.size();
  EXPECT_EQ(test::listFolder(dir.path()), std::vector<std::string>{});
}

// Runs that cannot be kept (their folder is gone) leave records out, and the merge says so.
TEST(SpoolSortTest, RunsThatCannotBeKeptFailTheMerge) {
  test::ScopedTempDir dir;
  const std::string folder = dir.sub("spool");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  SpoolFile spool(SpoolPlace{folder, ".spool-"});
  append(spool, "a");
  append(spool, "c");
  const uint64_t sortedEnd = spool.size();
  append(spool, "b");
  ASSERT_TRUE(spool.error().ok());
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  const auto [keys, whole] = inOrder(spool, sortedEnd, {});
  EXPECT_FALSE(whole);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace talmor
