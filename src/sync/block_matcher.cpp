#include "sync/block_matcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/positioned_io.h"

namespace talmor {
namespace {

constexpr size_t kScanBuffer = 4 << 20;

uint64_t slotOf(uint32_t weak, uint64_t mask) {
  return ((static_cast<uint64_t>(weak) * 0x9e3779b97f4a7c15ULL) >> 32) & mask;
}

}  // namespace

BlockMatcher::BlockMatcher(const SignatureHead& head, std::vector<BlockSum> blocks)
    : head_(head),
      blocks_(std::move(blocks)),
      sourceOffset_(blocks_.size(), -1),
      sourceFile_(blocks_.size(), 0),
      sameAs_(blocks_.size(), kUnique) {
  const uint64_t whole = static_cast<uint64_t>(head_.objectSize) / head_.blockSize;
  const uint64_t slots = std::bit_ceil(std::max<uint64_t>(2 * whole, 16));
  slots_.assign(slots, 0);
  slotMask_ = slots - 1;
  // About 16 filter bits a block: most windows that match nothing stop at the filter, which
  // stays small enough for the processor's caches.
  const uint64_t bits = std::clamp<uint64_t>(std::bit_ceil(16 * std::max<uint64_t>(whole, 1)),
                                             1 << 12, uint64_t{1} << 32);
  filter_.assign(bits / 64, 0);
  filterShift_ = 32 - static_cast<unsigned>(std::countr_zero(bits));
  for (uint64_t block = 0; block < whole; ++block) {
    const uint32_t weak = blocks_[block].weak;
    uint64_t slot = slotOf(weak, slotMask_);
    bool repeated = false;
    for (; slots_[slot] != 0; slot = (slot + 1) & slotMask_) {
      const uint32_t first = slots_[slot] - 1;
      if (blocks_[first].weak == weak && blocks_[first].strong == blocks_[block].strong) {
        // A block listed before (runs of zeros, repeated records): one slot serves them all,
        // so that no look-up walks a long chain.
        sameAs_[block] = first;
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    slots_[slot] = static_cast<uint32_t>(block + 1);
    const uint64_t bit = (weak * 0x9e3779b1u) >> filterShift_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

int64_t BlockMatcher::sourceOf(uint64_t block, uint8_t* candidate) const {
  const uint64_t first = sameAs_[block] == kUnique ? block : sameAs_[block];
  if (candidate != nullptr) *candidate = sourceFile_[first];
  return sourceOffset_[first];
}

int64_t BlockMatcher::lengthOf(uint64_t block) const {
  const int64_t start = static_cast<int64_t>(block) * head_.blockSize;
  return std::min<int64_t>(head_.blockSize, head_.objectSize - start);
}

int64_t BlockMatcher::matchWindow(const unsigned char* window, uint32_t weak, int64_t offset,
                                  uint8_t candidate) {
  int64_t found = -1;
  bool summed = false;
  StrongSum strong{};
  for (uint64_t slot = slotOf(weak, slotMask_); slots_[slot] != 0; slot = (slot + 1) & slotMask_) {
    const uint32_t block = slots_[slot] - 1;
    if (blocks_[block].weak != weak) continue;
    if (!summed) {
      strong = strongSum(window, head_.blockSize);
      summed = true;
    }
    if (blocks_[block].strong != strong) continue;
    if (found < 0) found = block;
    if (sourceOffset_[block] < 0) {
      sourceOffset_[block] = offset;
      sourceFile_[block] = candidate;
    }
  }
  return found;
}

void BlockMatcher::matchTail(int fd, int64_t fileSize, uint8_t candidate) {
  if (blocks_.empty()) return;
  const uint64_t last = blocks_.size() - 1;
  const int64_t length = lengthOf(last);
  if (length == head_.blockSize || sourceOffset_[last] >= 0) return;
  // The short last block, at the end of the candidate or after the block before it.
  std::vector<int64_t> places{fileSize - length};
  uint8_t before = 0;
  if (last > 0 && sourceOf(last - 1, &before) >= 0 && before == candidate) {
    places.push_back(sourceOf(last - 1) + head_.blockSize);
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (int64_t place : places) {
    if (place < 0 || place + length > fileSize) continue;
    if (readUpTo(fd, bytes.data(), bytes.size(), place) != bytes.size()) continue;
    if (RollingHash::of(bytes.data(), bytes.size()) != blocks_[last].weak) continue;
    if (strongSum(bytes.data(), bytes.size()) != blocks_[last].strong) continue;
    sourceOffset_[last] = place;
    sourceFile_[last] = candidate;
    return;
  }
}

void BlockMatcher::scan(int fd, uint8_t candidate) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return;
  const int64_t fileSize = static_cast<int64_t>(status.st_size);
  const size_t window = head_.blockSize;
  if (static_cast<uint64_t>(head_.objectSize) >= window &&
      fileSize >= static_cast<int64_t>(window)) {
    std::vector<unsigned char> buffer(std::max(kScanBuffer, 2 * window));
    int64_t bufferStart = 0;  // file offset of buffer[0]
    size_t filled = 0;
    bool atEnd = false;
    int64_t pos = 0;  // file offset of the window's first byte
    // Makes the bytes [pos, pos + need) stand in the buffer; false at the file's end.
    auto ensure = [&](size_t need) {
      if (pos + static_cast<int64_t>(need) <= bufferStart + static_cast<int64_t>(filled)) {
        return true;
      }
      if (atEnd) return false;
      const size_t keep = static_cast<size_t>(bufferStart + static_cast<int64_t>(filled) - pos);
      std::memmove(buffer.data(), buffer.data() + (filled - keep), keep);
      bufferStart = pos;
      filled = keep;
      const size_t got =
          readUpTo(fd, buffer.data() + filled, buffer.size() - filled, bufferStart + filled);
      filled += got;
      if (filled < buffer.size()) atEnd = true;
      return pos + static_cast<int64_t>(need) <= bufferStart + static_cast<int64_t>(filled);
    };
    RollingHash rolling(window);
    bool fresh = true;
    // The block that follows the one found last, where it would stand if the run goes on.
    uint64_t following = UINT64_MAX;
    const uint64_t whole = static_cast<uint64_t>(head_.objectSize) / head_.blockSize;
    while (ensure(window)) {
      const unsigned char* base = buffer.data() - bufferStart;  // indexed by file offset
      if (fresh) {
        rolling.reset(base + pos);
        fresh = false;
        // Where a run of blocks goes on, the weak checksum alone takes the next one: a wrong
        // one (about one in 2^32) only makes the file fail its final check, and the whole
        // object is fetched then. This spares the strong checksum of nearly every block.
        if (following < whole && blocks_[following].weak == rolling.weak()) {
          const uint64_t first = sameAs_[following] == kUnique ? following : sameAs_[following];
          if (sourceOffset_[first] < 0) {
            sourceOffset_[first] = pos;
            sourceFile_[first] = candidate;
          }
          ++following;
          pos += static_cast<int64_t>(window);
          fresh = true;
          continue;
        }
      }
      // Rolls through what the buffer holds until a listed block turns up.
      const int64_t lastStart =
          bufferStart + static_cast<int64_t>(filled) - static_cast<int64_t>(window);
      bool matched = false;
      for (;;) {
        const uint32_t weak = rolling.weak();
        if (filterHas(weak)) {
          const int64_t block = matchWindow(base + pos, weak, pos, candidate);
          if (block >= 0) {
            following = static_cast<uint64_t>(block) + 1;
            matched = true;
            break;
          }
        }
        if (pos >= lastStart) break;
        rolling.roll(base[pos], base[pos + static_cast<int64_t>(window)]);
        ++pos;
      }
      if (matched) {
        pos += static_cast<int64_t>(window);
        fresh = true;
        continue;
      }
      following = UINT64_MAX;
      // The window stands at the buffer's end: one more byte is needed to roll on.
      if (!ensure(window + 1)) break;
      const unsigned char* moved = buffer.data() - bufferStart;
      rolling.roll(moved[pos], moved[pos + static_cast<int64_t>(window)]);
      ++pos;
    }
  }
  matchTail(fd, fileSize, candidate);
}

bool BlockMatcher::forEachPiece(const std::function<bool(const PlannedPiece&)>& visit) const {
  PlannedPiece run;
  bool open = false;
  for (uint64_t block = 0; block < blocks_.size(); ++block) {
    const int64_t offset = static_cast<int64_t>(block) * head_.blockSize;
    const int64_t length = lengthOf(block);
    uint8_t candidate = 0;
    const int64_t source = sourceOf(block, &candidate);
    const bool local = source >= 0;
    if (open && run.local == local &&
        (!local || (run.candidate == candidate && run.sourceOffset + run.length == source))) {
      run.length += length;
      continue;
    }
    if (open && !visit(run)) return false;
    run = {offset, length, local, local ? candidate : uint8_t{0}, local ? source : 0};
    open = true;
  }
  return !open || visit(run);
}

std::vector<FetchRange> BlockMatcher::fetchRanges(int64_t gap) const {
  std::vector<FetchRange> out;
  for (uint64_t block = 0; block < blocks_.size(); ++block) {
    if (sourceOf(block) >= 0) continue;
    const int64_t offset = static_cast<int64_t>(block) * head_.blockSize;
    const int64_t length = lengthOf(block);
    if (!out.empty() && offset - (out.back().offset + out.back().length) <= gap) {
      out.back().length = offset + length - out.back().offset;
      continue;
    }
    out.push_back({offset, length});
  }
  return out;
}

int64_t BlockMatcher::localBytes() const {
  int64_t bytes = 0;
  for (uint64_t block = 0; block < blocks_.size(); ++block) {
    if (sourceOf(block) >= 0) bytes += lengthOf(block);
  }
  return bytes;
}

}  // namespace talmor
