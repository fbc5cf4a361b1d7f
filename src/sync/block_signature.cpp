/*
 * Computes the checksums of an object's blocks and writes and reads the file that lists them.
 * SignatureWriter cuts the fed bytes into blocks, turns each into a record and buffers the output
 * for its sink; a short last block and the closing hash go out in finish(), so it must follow the
 * last feed(). SignatureReader takes that file in pieces of any size, matches the header to the
 * expected object, collects the records and compares the closing hash in finish(). Both sides rely
 * on the same layout, so a change to one needs the other.
 */
#include "sync/block_signature.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace talmor {
namespace {

constexpr char kMagic[8] = {'T', 'L', 'M', 'R', 'B', 'L', 'K', 'S'};
constexpr uint32_t kVersion = 1;
constexpr unsigned char kWeakBytes = 4;
constexpr unsigned char kStrongBytes = 8;
constexpr size_t kTrailerSize = 32;

// Byte values spread over 64 bits (splitmix64 of the value), so that the sum of a window full
// of small or equal bytes does not crowd into a few checksums. Part of the format.
constexpr std::array<uint64_t, 256> makeByteTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x54414c4d4f52ULL;
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kByteTable = makeByteTable();

void putLe(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Each byte passes through unsigned char because, where char is signed, 0x80 would widen to a
// negative number and set all the higher bits.
uint64_t getLe(const char* data, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  return value;
}

}  // namespace

// For 3 GiB, 4 KiB blocks would number 786432, over the limit of 524288, so 8 KiB is chosen with
// 393216. Doubling keeps the size a power of two, which takeHeader() demands.
uint32_t blockSizeFor(int64_t size) {
  uint32_t block = kSmallestBlock;
  while (block < kLargestBlock && blockCount(size, block) > kMostBlocks) block *= 2;
  return block;
}

// Rounds up so that a short last block counts: 10000 bytes in blocks of 4096 give 14095 / 4096 =
// 3. An empty object has 0 blocks.
uint64_t blockCount(int64_t size, uint32_t blockSize) {
  return (static_cast<uint64_t>(size) + blockSize - 1) / blockSize;
}

uint64_t signatureFileSize(int64_t size, uint32_t blockSize) {
  return kSignatureHeaderSize + blockCount(size, blockSize) * kSignatureRecordSize + kTrailerSize;
}

uint64_t RollingHash::table(unsigned char byte) { return kByteTable[byte]; }

// The power wraps modulo 2^64, as the sums do. It lets roll() cancel the leaving byte: with length
// 2 and table values a, b, then c, a*k + b becomes a*k^2 + b*k + c - k^2*a = b*k + c.
RollingHash::RollingHash(size_t length) : length_(length), outFactor_(1) {
  for (size_t i = 0; i < length; ++i) outFactor_ *= kFactor;
}

namespace {

// The polynomial sum of `length` bytes, in four interleaved lanes so that the multiplications
// do not wait for one another: byte i of each group of four goes to lane i with the factor to
// the fourth power, and the lanes are joined at the end.
uint64_t polynomialSum(const unsigned char* data, size_t length, uint64_t factor) {
  const uint64_t factor2 = factor * factor;
  const uint64_t factor4 = factor2 * factor2;
  uint64_t lanes[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    lanes[0] = lanes[0] * factor4 + kByteTable[data[i]];
    lanes[1] = lanes[1] * factor4 + kByteTable[data[i + 1]];
    lanes[2] = lanes[2] * factor4 + kByteTable[data[i + 2]];
    lanes[3] = lanes[3] * factor4 + kByteTable[data[i + 3]];
  }
  // Five bytes show the joining: the lanes give t0*f^3 + t1*f^2 + t2*f + t3, then the loop below
  // multiplies by f and adds t4. Under four bytes the lanes stay zero and that loop does
  // everything.
  uint64_t value = ((lanes[0] * factor + lanes[1]) * factor + lanes[2]) * factor + lanes[3];
  for (; i < length; ++i) value = value * factor + kByteTable[data[i]];
  return value;
}

}  // namespace

void RollingHash::reset(const unsigned char* data) {
  value_ = polynomialSum(data, length_, kFactor);
}

uint32_t RollingHash::of(const unsigned char* data, size_t length) {
  return static_cast<uint32_t>(polynomialSum(data, length, kFactor) >> 32);
}

StrongSum strongSum(const unsigned char* data, size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data, length, digest);
  StrongSum sum;
  std::memcpy(sum.data(), digest, sum.size());
  return sum;
}

SignatureWriter::SignatureWriter(int64_t objectSize, const Sha256Digest& objectDigest, Sink sink)
    : sink_(std::move(sink)) {
  head_.blockSize = blockSizeFor(objectSize);
  head_.objectSize = objectSize;
  head_.objectDigest = objectDigest;
  block_.reserve(head_.blockSize);
  // The fields add up to 8 + 4 + 4 + 8 + 32 + 1 + 1 + 2 = 60 bytes, kSignatureHeaderSize, and
  // takeHeader() reads them at these fixed offsets.
  std::string header(kMagic, sizeof kMagic);
  putLe(header, kVersion, 4);
  putLe(header, head_.blockSize, 4);
  putLe(header, static_cast<uint64_t>(objectSize), 8);
  header.append(reinterpret_cast<const char*>(objectDigest.bytes.data()), 32);
  header.push_back(static_cast<char>(kWeakBytes));
  header.push_back(static_cast<char>(kStrongBytes));
  putLe(header, 0, 2);
  failed_ = emit(header.data(), header.size());
}

Error SignatureWriter::emit(const void* data, size_t size) {
  // Hashing here covers the header and every record; finish() appends the closing hash to out_
  // directly, since it cannot cover itself.
  whole_.update(data, size);
  out_.append(static_cast<const char*>(data), size);
  if (out_.size() < 64 * 1024) return Error::none();
  Error sent = sink_(out_.data(), out_.size());
  out_.clear();
  return sent;
}

Error SignatureWriter::flushBlock() {
  std::string record;
  putLe(record, RollingHash::of(block_.data(), block_.size()), 4);
  const StrongSum strong = strongSum(block_.data(), block_.size());
  record.append(reinterpret_cast<const char*>(strong.data()), strong.size());
  block_.clear();
  return emit(record.data(), record.size());
}

Error SignatureWriter::feed(const char* data, size_t size) {
  while (size > 0 && failed_.ok()) {
    // Never takes more than the open block lacks, so the cuts do not depend on how the caller
    // splits the data: 10000 bytes with 4096-byte blocks make two records and leave 1808 bytes
    // waiting.
    const size_t take = std::min<size_t>(size, head_.blockSize - block_.size());
    block_.insert(block_.end(), reinterpret_cast<const unsigned char*>(data),
                  reinterpret_cast<const unsigned char*>(data) + take);
    data += take;
    size -= take;
    fed_ += static_cast<int64_t>(take);
    if (block_.size() == head_.blockSize) failed_ = flushBlock();
  }
  return failed_;
}

Error SignatureWriter::finish() {
  if (failed_.failed()) return failed_;
  if (!block_.empty()) failed_ = flushBlock();
  if (failed_.failed()) return failed_;
  // Checked before the closing hash is written: records may already have reached the sink, but
  // without that hash the reader refuses the file.
  if (fed_ != head_.objectSize) {
    return Error("Объект изменился, пока составлялся список его блоков");
  }
  const Sha256Digest check = whole_.finish();
  out_.append(reinterpret_cast<const char*>(check.bytes.data()), check.bytes.size());
  Error sent = sink_(out_.data(), out_.size());
  out_.clear();
  return sent;
}

SignatureReader::SignatureReader(int64_t objectSize, const Sha256Digest& objectDigest)
    : objectSize_(objectSize), objectDigest_(objectDigest) {}

uint64_t SignatureReader::readLimit() const {
  // The smallest block size gives the most records, hence the longest file; feed() uses this bound
  // until the header reveals the exact length.
  return signatureFileSize(objectSize_, kSmallestBlock) + 1;
}

bool SignatureReader::takeHeader() {
  const char* data = pending_.data();
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  if (getLe(data + 8, 4) != kVersion) return false;
  const auto blockSize = static_cast<uint32_t>(getLe(data + 12, 4));
  // Also rules out zero, which blockCount() below would divide by.
  if (!std::has_single_bit(blockSize) || blockSize < kSmallestBlock || blockSize > kLargestBlock) {
    return false;
  }
  if (getLe(data + 16, 8) != static_cast<uint64_t>(objectSize_)) return false;
  if (std::memcmp(data + 24, objectDigest_.bytes.data(), 32) != 0) return false;
  if (static_cast<unsigned char>(data[56]) != kWeakBytes ||
      static_cast<unsigned char>(data[57]) != kStrongBytes || getLe(data + 58, 2) != 0) {
    return false;
  }
  const uint64_t blocks = blockCount(objectSize_, blockSize);
  // Bounds the reservation below, and nothing of the reader's state changes before this last check
  // has passed.
  if (blocks > kMostBlocks) return false;
  head_.blockSize = blockSize;
  head_.objectSize = objectSize_;
  head_.objectDigest = objectDigest_;
  expected_ = signatureFileSize(objectSize_, blockSize);
  blocks_.reserve(blocks);
  check_.update(data, kSignatureHeaderSize);
  pending_.erase(0, kSignatureHeaderSize);
  headRead_ = true;
  return true;
}

bool SignatureReader::feed(const char* data, size_t size) {
  if (broken_) return false;
  // A piece that brings the header is still measured against the wider limit; if it runs past the
  // exact length, finish() notices through received_.
  if (received_ + size > (headRead_ ? expected_ : readLimit())) {
    broken_ = true;
    return false;
  }
  received_ += size;
  pending_.append(data, size);
  if (!headRead_) {
    if (pending_.size() < kSignatureHeaderSize) return true;
    if (!takeHeader()) {
      broken_ = true;
      return false;
    }
  }
  // Records are taken as they complete; the trailer stays pending until the end.
  const uint64_t recordsEnd = expected_ - kTrailerSize;
  size_t used = 0;
  // File offset of the first pending byte. If the first piece has 100 bytes, 40 remain after the
  // header and at is 60; three records are taken and 4 bytes wait for the next piece.
  uint64_t at = received_ - pending_.size();
  // The second condition keeps the closing hash from being read as records, as its 32 bytes would
  // have room for two.
  while (pending_.size() - used >= kSignatureRecordSize &&
         at + kSignatureRecordSize <= recordsEnd) {
    const char* record = pending_.data() + used;
    BlockSum sum;
    sum.weak = static_cast<uint32_t>(getLe(record, 4));
    std::memcpy(sum.strong.data(), record + 4, sum.strong.size());
    blocks_.push_back(sum);
    check_.update(record, kSignatureRecordSize);
    used += kSignatureRecordSize;
    at += kSignatureRecordSize;
  }
  pending_.erase(0, used);
  return true;
}

bool SignatureReader::finish() {
  // The pending bytes must be exactly the closing hash, since it is compared with the hash of all
  // that was taken before it.
  if (broken_ || !headRead_ || received_ != expected_ || pending_.size() != kTrailerSize) {
    return false;
  }
  const Sha256Digest check = check_.finish();
  return std::memcmp(check.bytes.data(), pending_.data(), kTrailerSize) == 0 &&
         blocks_.size() == blockCount(objectSize_, head_.blockSize);
}

}  // namespace talmor
