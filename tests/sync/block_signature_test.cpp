/*
 * Checks block sizes, the rolling checksum and the reader of block lists. Lists made by
 * blockList() are fed to a SignatureReader together with the object's size and digest; intact ones
 * must come back as the right blocks, and altered or foreign ones must be refused.
 */
#include "sync/block_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"
#include "support/block_lists.h"

namespace talmor {
namespace {

using test::blockList;
using test::digestOf;
using test::randomBytes;

// Feeds the list in small pieces, so the reader has to carry its state from call to call. A
// refusal may come from feed() or from finish(); an empty list never reaches feed(), so finish()
// alone must refuse it.
bool accepted(const std::string& object, const std::string& side, size_t piece = 777) {
  SignatureReader reader(static_cast<int64_t>(object.size()), digestOf(object));
  for (size_t at = 0; at < side.size(); at += piece) {
    if (!reader.feed(side.data() + at, std::min(piece, side.size() - at))) return false;
  }
  return reader.finish();
}

TEST(BlockSignatureTest, BlockSizeGrowsSoThatNoObjectHasTooManyBlocks) {
  EXPECT_EQ(blockSizeFor(1048576), 4096u);
  EXPECT_EQ(blockSizeFor(268435456), 4096u);  // 256 MiB: 65,536 blocks
  EXPECT_EQ(blockSizeFor(int64_t{2} << 30), 4096u);
  // 2 GiB in blocks of 4096 makes 524,288 blocks. One byte more would need another block, so the
  // size doubles; 8 GiB at 16384 gives 524,288 again.
  EXPECT_EQ(blockSizeFor((int64_t{2} << 30) + 1), 8192u);
  EXPECT_EQ(blockSizeFor(int64_t{8} << 30), 16384u);
  EXPECT_LE(blockCount(int64_t{8} << 30, blockSizeFor(int64_t{8} << 30)), kMostBlocks);
}

TEST(BlockSignatureTest, RollingOnGivesTheChecksumOfEachWindow) {
  const std::string data = randomBytes(10000, 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const size_t window = 4096;
  RollingHash rolling(window);
  rolling.reset(bytes);
  // Rolling needs the byte just after the window, so the loop stops while one is left: the last
  // window compared starts at 5903.
  for (size_t at = 0; at + window < data.size(); ++at) {
    ASSERT_EQ(rolling.weak(), RollingHash::of(bytes + at, window)) << at;
    rolling.roll(bytes[at], bytes[at + window]);
  }
}

TEST(BlockSignatureTest, ReaderTakesBackWhatTheWriterListed) {
  // A short last block, and an object of whole blocks.
  for (size_t size : {size_t{1048576} + 1234, size_t{1048576}}) {
    const std::string object = randomBytes(size, 2);
    const std::string side = blockList(object);
    ASSERT_EQ(side.size(), signatureFileSize(static_cast<int64_t>(size), 4096));
    SignatureReader reader(static_cast<int64_t>(size), digestOf(object));
    ASSERT_TRUE(reader.feed(side.data(), side.size()));
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(reader.head().blockSize, 4096u);
    // Rounds up, so the extra 1234 bytes make a 257th block, while exactly 1 MiB gives 256.
    ASSERT_EQ(reader.blocks().size(), (size + 4095) / 4096);
    const auto* bytes = reinterpret_cast<const unsigned char*>(object.data());
    const size_t last = reader.blocks().size() - 1;
    EXPECT_EQ(reader.blocks()[3].weak, RollingHash::of(bytes + 3 * 4096, 4096));
    EXPECT_EQ(reader.blocks()[3].strong, strongSum(bytes + 3 * 4096, 4096));
    // The last block is summed over its real length, 1234 bytes in the first case and 4096 in the
    // second.
    EXPECT_EQ(reader.blocks()[last].strong, strongSum(bytes + last * 4096, size - last * 4096));
  }
}

TEST(BlockSignatureTest, ReaderRefusesDamagedOrForeignSideFiles) {
  const std::string object = randomBytes(1048576 + 100, 3);
  const std::string side = blockList(object);
  // The untouched list must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(accepted(object, side));
  std::string flipped = side;
  // Flips one bit in the sixth record, leaving the length of the list unchanged.
  flipped[kSignatureHeaderSize + 5 * kSignatureRecordSize + 3] ^= 1;
  std::string otherVersion = side;
  otherVersion[8] = 2;
  std::string otherTrailer = side;
  otherTrailer.back() ^= 0x40;
  // Same size but another seed, so the size cannot give the foreign list away.
  const std::string other = randomBytes(object.size(), 4);
  const std::string cases[] = {
      side.substr(0, side.size() - 1),  // cut short
      side + "x",                       // one byte too many
      flipped,                          // a record altered
      otherVersion,
      otherTrailer,
      "",
      side.substr(0, 30),
      blockList(other),            // another object of the same size
      blockList(object + "tail"),  // another size
  };
  for (const std::string& bad : cases) EXPECT_FALSE(accepted(object, bad)) << bad.size();
}

}  // namespace
}  // namespace talmor
