#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/error.h"

namespace talmor {

/// The block list published beside an object as "o/<digest>.blocks": for every fixed-size block
/// of the object a weak rolling checksum and the start of its SHA-256, so that a launcher holding
/// an older version of the file can find the blocks it already has at any offset and fetch only
/// the rest. Little-endian:
///
///   "TLMRBLKS" | version u32 (1) | block size u32 | object size u64 | object SHA-256 (32)
///   | weak bytes u8 (4) | strong bytes u8 (8) | u16 0
///   | per block: weak u32, strong (8)
///   | SHA-256 (32) of every byte before it
///
/// The header names the object, so a side file left from another object, or cut short, or
/// altered, is refused before any of it is used.

/// Objects smaller than this get no side file: fetching them whole costs little more.
inline constexpr int64_t kSmallestBlockedObject = 1048576;
/// A side file never lists more blocks than this, whatever the object's size (an 8 GiB object
/// has blocks of 16 KiB), so that the launcher's tables of them stay within about 24 MB.
inline constexpr uint64_t kMostBlocks = 524288;
inline constexpr uint32_t kSmallestBlock = 4096;
inline constexpr uint32_t kLargestBlock = 1048576;
inline constexpr size_t kSignatureHeaderSize = 60;
inline constexpr size_t kSignatureRecordSize = 12;

/// The block size the publisher uses for an object of `size` bytes: 4 KiB, doubled until the
/// object has at most kMostBlocks blocks.
uint32_t blockSizeFor(int64_t size);

/// The number of blocks of an object of `size` bytes cut into `blockSize` pieces.
uint64_t blockCount(int64_t size, uint32_t blockSize);

/// The exact length of the side file of such an object.
uint64_t signatureFileSize(int64_t size, uint32_t blockSize);

/// A polynomial hash over a window of `length` bytes that slides one byte at a time. Its weak
/// checksum is the top half of the 64-bit sum, where every byte of the window has a say.
class RollingHash {
 public:
  explicit RollingHash(size_t length);
  /// Starts over on the `length` bytes at `data`.
  void reset(const unsigned char* data);
  /// Moves the window one byte on: `out` leaves at the front, `in` comes in at the back.
  void roll(unsigned char out, unsigned char in) {
    value_ = value_ * kFactor + table(in) - outFactor_ * table(out);
  }
  uint32_t weak() const { return static_cast<uint32_t>(value_ >> 32); }

  static uint32_t of(const unsigned char* data, size_t length);

 private:
  static constexpr uint64_t kFactor = 0x100000001b3ULL;
  static uint64_t table(unsigned char byte);
  size_t length_;
  uint64_t outFactor_;  // kFactor to the power of the length
  uint64_t value_ = 0;
};

/// The strong checksum of a block: the first 8 bytes of its SHA-256.
using StrongSum = std::array<unsigned char, 8>;
StrongSum strongSum(const unsigned char* data, size_t length);

/// One block as listed.
struct BlockSum {
  uint32_t weak = 0;
  StrongSum strong{};
};

/// What a side file's header says.
struct SignatureHead {
  uint32_t blockSize = 0;
  int64_t objectSize = 0;
  Sha256Digest objectDigest;
};

/// Writes the side file of one object block by block as the object streams through it; the
/// block size is blockSizeFor() the object's size.
class SignatureWriter {
 public:
  /// `sink` receives the side file's bytes in order; it is called with small pieces.
  using Sink = std::function<Error(const char* data, size_t size)>;
  SignatureWriter(int64_t objectSize, const Sha256Digest& objectDigest, Sink sink);
  /// The next bytes of the object.
  Error feed(const char* data, size_t size);
  /// After the last byte; a failure when the object was not of the size announced.
  Error finish();

 private:
  Error emit(const void* data, size_t size);
  Error flushBlock();
  SignatureHead head_;
  Sink sink_;
  Sha256 whole_;
  std::vector<unsigned char> block_;
  int64_t fed_ = 0;
  std::string out_;
  Error failed_;
};

/// Reads a side file as it arrives and checks it against the object it is meant for. Memory:
/// the list of blocks, 12 bytes a block, nothing of the object.
class SignatureReader {
 public:
  /// The object the side file must describe.
  SignatureReader(int64_t objectSize, const Sha256Digest& objectDigest);
  /// The next bytes; false once the file is known to be unusable (or complete and more came).
  bool feed(const char* data, size_t size);
  /// After the last byte: whether the side file was whole, sound and for this object.
  bool finish();
  /// The most bytes a sound side file for this object can have; a reader stops there.
  uint64_t readLimit() const;

  const SignatureHead& head() const { return head_; }
  /// Valid after finish() returned true.
  std::vector<BlockSum>& blocks() { return blocks_; }

 private:
  bool takeHeader();
  int64_t objectSize_;
  Sha256Digest objectDigest_;
  SignatureHead head_;
  std::string pending_;
  bool headRead_ = false;
  bool broken_ = false;
  uint64_t expected_ = 0;  // the whole file's length, once the header is read
  uint64_t received_ = 0;
  Sha256 check_;
  std::vector<BlockSum> blocks_;
};

}  // namespace talmor
