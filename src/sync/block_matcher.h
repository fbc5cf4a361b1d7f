#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sync/block_signature.h"

namespace talmor {

/// Where a piece of the new file comes from: a local file the launcher already has, or the
/// mirror.
struct PlannedPiece {
  int64_t offset = 0;  // in the new file
  int64_t length = 0;
  bool local = false;
  uint8_t candidate = 0;     // local: which candidate file
  int64_t sourceOffset = 0;  // local: where in it
};

/// A byte range of the object to fetch.
struct FetchRange {
  int64_t offset = 0;
  int64_t length = 0;
};

/// Finds the blocks of a new object, as its side file lists them, in local files that may hold
/// them at any offset (an older version of the file, other files on the disk), the way rsync
/// does: a checksum rolled one byte at a time over each candidate, a table look-up per byte,
/// and the strong checksum only where the weak one is listed. Memory is sized by the side file:
/// its 12 bytes a block, 13 bytes a block for the sources found, and a look-up table of 8 to 16
/// bytes a block; candidates stream through a buffer of a few MiB.
class BlockMatcher {
 public:
  BlockMatcher(const SignatureHead& head, std::vector<BlockSum> blocks);

  /// Looks for the object's blocks in the open file `fd`, read front to back; `candidate`
  /// names it in the plan. A file that cannot be read further ends its scan early: what was
  /// found so far stands.
  void scan(int fd, uint8_t candidate);

  /// The object's bytes in order, as runs of local copies and remote pieces, handed to `visit`
  /// one run at a time (so that a plan of a million pieces never stands in memory); `visit`
  /// returns false to stop.
  bool forEachPiece(const std::function<bool(const PlannedPiece&)>& visit) const;
  /// The remote pieces as ranges to fetch, neighbours less than `gap` bytes apart joined into
  /// one (the bytes between them are fetched again rather than asked for separately).
  std::vector<FetchRange> fetchRanges(int64_t gap) const;
  /// Bytes found locally.
  int64_t localBytes() const;

  uint64_t blockCount() const { return blocks_.size(); }
  uint32_t blockSize() const { return head_.blockSize; }

 private:
  static constexpr uint32_t kUnique = UINT32_MAX;
  int64_t lengthOf(uint64_t block) const;
  /// Where `block` was found (-1: nowhere), through the first block of the same content.
  int64_t sourceOf(uint64_t block, uint8_t* candidate = nullptr) const;
  /// Records the window at `offset` for every block it holds; the first such block, or -1.
  int64_t matchWindow(const unsigned char* window, uint32_t weak, int64_t offset,
                      uint8_t candidate);
  void matchTail(int fd, int64_t fileSize, uint8_t candidate);
  bool filterHas(uint32_t weak) const {
    const uint64_t bit = (weak * 0x9e3779b1u) >> filterShift_;
    return (filter_[bit >> 6] >> (bit & 63)) & 1;
  }

  SignatureHead head_;
  std::vector<BlockSum> blocks_;
  std::vector<int64_t> sourceOffset_;  // -1: not found
  std::vector<uint8_t> sourceFile_;
  std::vector<uint32_t> sameAs_;  // the first block of the same content, or kUnique
  // Open addressing by weak checksum: 1 + block number, 0 for a free slot. Only whole blocks
  // are in it; a short last block is looked for at the ends of candidates.
  std::vector<uint32_t> slots_;
  uint64_t slotMask_ = 0;
  std::vector<uint64_t> filter_;
  unsigned filterShift_ = 32;
};

}  // namespace talmor
