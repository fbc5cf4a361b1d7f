#include "sync/block_matcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "core/digest.h"
#include "support/block_lists.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

// Random bytes of the next seed of `random`.
std::string randomBytes(size_t size, std::mt19937& random) {
  return test::randomBytes(size, static_cast<unsigned>(random()));
}

// The matcher of `object` as its side file describes it.
BlockMatcher matcherFor(const std::string& object) {
  const auto size = static_cast<int64_t>(object.size());
  const std::string side = test::blockList(object);
  SignatureReader reader(size, test::digestOf(object));
  EXPECT_TRUE(reader.feed(side.data(), side.size()));
  EXPECT_TRUE(reader.finish());
  return BlockMatcher(reader.head(), std::move(reader.blocks()));
}

class BlockMatcherTest : public ::testing::Test {
 protected:
  // Scans `candidates` (written to files) for the blocks of `object`.
  BlockMatcher scanned(const std::string& object, const std::vector<std::string>& candidates) {
    BlockMatcher matcher = matcherFor(object);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string path = dir_.sub("candidate" + std::to_string(i));
      test::writeTestFile(path, candidates[i], 0600);
      const int fd = ::open(path.c_str(), O_RDONLY);
      matcher.scan(fd, static_cast<uint8_t>(i));
      ::close(fd);
    }
    return matcher;
  }

  // The object as the plan puts it together: local pieces from the candidates, the rest from
  // the fetched ranges of the object (and nothing else of it).
  static std::string rebuilt(const BlockMatcher& matcher, const std::string& object,
                             const std::vector<std::string>& candidates, int64_t gap) {
    std::string fetched(object.size(), '\0');
    for (const FetchRange& range : matcher.fetchRanges(gap)) {
      fetched.replace(range.offset, range.length, object, range.offset, range.length);
    }
    std::string out;
    matcher.forEachPiece([&](const PlannedPiece& piece) {
      EXPECT_EQ(piece.offset, static_cast<int64_t>(out.size()));
      out += piece.local ? candidates[piece.candidate].substr(piece.sourceOffset, piece.length)
                         : fetched.substr(piece.offset, piece.length);
      return true;
    });
    return out;
  }

  test::ScopedTempDir dir_;
};

TEST_F(BlockMatcherTest, FindsWhatEditsInsertionsAndRemovalsLeft) {
  std::mt19937 random(7);
  const std::string old = randomBytes(4 << 20, random);
  std::string changed = old;
  // Scattered edits at unaligned places, an insertion and a removal: the blocks after each
  // are found at their shifted offsets.
  for (size_t at : {100000, 900001, 2000003, 3500007}) {
    changed.replace(at, 4096, randomBytes(4096, random));
  }
  changed.insert(1234567, randomBytes(262144, random));
  changed.erase(3000001, 131072);
  changed += "a short tail";
  const BlockMatcher matcher = scanned(changed, {old});
  const int64_t remote = static_cast<int64_t>(changed.size()) - matcher.localBytes();
  // Each edit costs at most two blocks, the insertion itself and a block at each seam, the
  // short tail its own bytes.
  EXPECT_GE(remote, 262144);
  EXPECT_LE(remote, 262144 + 4 * 2 * 4096 + 3 * 4096 + 12);
  for (int64_t gap : {int64_t{0}, int64_t{8192}, int64_t{1} << 20}) {
    EXPECT_EQ(rebuilt(matcher, changed, {old}, gap), changed) << gap;
  }
  EXPECT_LT(matcher.fetchRanges(1 << 20).size(), matcher.fetchRanges(0).size());
}

TEST_F(BlockMatcherTest, TakesBlocksFromSeveralCandidatesAndTheTailFromTheEnd) {
  std::mt19937 random(8);
  const std::string first = randomBytes(1 << 20, random);
  const std::string second = randomBytes(1 << 20, random);
  // The short last block stands at the end of the second candidate.
  const std::string object =
      first.substr(0, 524288) + second.substr(0, 524288) + second.substr(second.size() - 1000);
  const BlockMatcher matcher = scanned(object, {first, second});
  EXPECT_EQ(matcher.localBytes(), static_cast<int64_t>(object.size()));
  EXPECT_TRUE(matcher.fetchRanges(0).empty());
  EXPECT_EQ(rebuilt(matcher, object, {first, second}, 0), object);
}

TEST_F(BlockMatcherTest, NothingInCommonOrNoCandidateFetchesEverything) {
  std::mt19937 random(9);
  const std::string object = randomBytes((1 << 20) + 5, random);
  for (const std::vector<std::string>& candidates :
       {std::vector<std::string>{}, std::vector<std::string>{randomBytes(1 << 20, random)},
        std::vector<std::string>{""}, std::vector<std::string>{"short"}}) {
    const BlockMatcher matcher = scanned(object, candidates);
    EXPECT_EQ(matcher.localBytes(), 0);
    ASSERT_EQ(matcher.fetchRanges(0).size(), 1u);
    EXPECT_EQ(matcher.fetchRanges(0)[0].length, static_cast<int64_t>(object.size()));
  }
}

TEST_F(BlockMatcherTest, RepeatedBlocksAreFoundWithoutLongLookUps) {
  // 16 MiB of zeros with a few changed places: 4,096 equal blocks share one table slot.
  std::string old(16 << 20, '\0');
  std::string changed = old;
  std::mt19937 random(10);
  for (size_t at : {5000, 7000001, 12000003}) changed.replace(at, 100, randomBytes(100, random));
  const BlockMatcher matcher = scanned(changed, {old});
  EXPECT_EQ(static_cast<int64_t>(changed.size()) - matcher.localBytes(), 4 * 4096);
  EXPECT_EQ(rebuilt(matcher, changed, {old}, 0), changed);
}

}  // namespace
}  // namespace talmor
