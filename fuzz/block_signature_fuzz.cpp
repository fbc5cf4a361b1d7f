// Feeds arbitrary bytes to the block-list reader, as a list for an object whose size they
// begin with (it must never crash, nor accept a list of another length), and holds the writer
// and the reader to each other: the list the writer makes of the bytes as an object is taken
// back with every block's checksums, in pieces of any size, and the same list with any one
// byte altered is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/digest.h"
#include "sync/block_signature.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Feeds `text` in pieces of 1 to 64 bytes as `steps` says; false once the reader refused.
bool feedInPieces(talmor::SignatureReader& reader, const std::string& text, uint8_t steps) {
  for (size_t at = 0; at < text.size();) {
    const size_t piece = std::min<size_t>(1 + (steps + at) % 64, text.size() - at);
    if (!reader.feed(text.data() + at, piece)) return false;
    at += piece;
  }
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const uint8_t steps = size > 0 ? data[0] : 0;
  talmor::Sha256Digest digest;

  // The bytes as a list.
  const int64_t claimed = size >= 2 ? (data[0] | (data[1] << 8)) * 3 : 0;
  talmor::SignatureReader raw(claimed, digest);
  if (feedInPieces(raw, bytes, steps)) {
    require(bytes.size() == talmor::signatureFileSize(claimed, raw.head().blockSize));
  }

  // The bytes, repeated to span several blocks, as an object.
  std::string object;
  for (int i = 0; i < 1 + steps % 3 && !bytes.empty(); ++i) {
    object += bytes + std::string(1500, 'x');
  }
  talmor::parseDigest(talmor::sha256Hex(object), &digest);
  std::string list;
  talmor::SignatureWriter writer(static_cast<int64_t>(object.size()), digest,
                                 [&](const char* piece, size_t n) {
                                   list.append(piece, n);
                                   return talmor::Error::none();
                                 });
  require(writer.feed(object.data(), object.size()).ok() && writer.finish().ok());
  talmor::SignatureReader reader(static_cast<int64_t>(object.size()), digest);
  require(feedInPieces(reader, list, steps));
  const uint32_t block = reader.head().blockSize;
  require(reader.blocks().size() == talmor::blockCount(static_cast<int64_t>(object.size()), block));
  for (size_t i = 0; i < reader.blocks().size(); ++i) {
    const auto* start = reinterpret_cast<const unsigned char*>(object.data()) + i * block;
    const size_t length = std::min<size_t>(block, object.size() - i * block);
    require(reader.blocks()[i].weak == talmor::RollingHash::of(start, length));
    require(reader.blocks()[i].strong == talmor::strongSum(start, length));
  }
  std::string altered = list;
  altered[(steps * 131u + size) % altered.size()] ^= static_cast<char>(1 + steps % 255);
  talmor::SignatureReader refusing(static_cast<int64_t>(object.size()), digest);
  require(!feedInPieces(refusing, altered, steps));
  return 0;
}
