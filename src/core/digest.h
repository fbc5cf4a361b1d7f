#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmor {

/// The 32 bytes of a SHA-256, for the places that hold many of them: a third of the size of
/// their digest text, and no allocation.
struct Sha256Digest {
  std::array<unsigned char, 32> bytes{};
  bool operator==(const Sha256Digest&) const = default;
  /// The digest text.
  std::string hex() const;
};

/// The digest a digest text spells; false (and `out` unspecified) for anything hashPattern
/// refuses.
bool parseDigest(std::string_view text, Sha256Digest* out);

/// A running SHA-256 over streamed bytes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  /// The digest text: 64 lowercase hexadecimal digits. Ends the stream.
  std::string hexDigest();
  /// The digest's bytes. Ends the stream.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest text of `data`.
std::string sha256Hex(std::string_view data);

/// The digest of `data`.
Sha256Digest sha256Of(std::string_view data);

/// What sum() found: the digest text and the open or read error, if any.
struct FileDigest {
  std::string digest;  // after a read error: the digest of the bytes read before it
  Error error;
};

/// Streams the whole file at `path` through SHA-256. The error is absent exactly when the file
/// could be opened and read to its end; callers must test it before comparing the digest.
FileDigest sum(const std::string& path);

/// Streams the file at `path` below the open folder `folder` (or the current folder for
/// AT_FDCWD) through SHA-256, reading through `block` of `blockSize` bytes. The system's error
/// with `shownPath` when the file cannot be opened or read to its end.
Error hashFileAt(int folder, const char* path, const std::string& shownPath, char* block,
                 size_t blockSize, Sha256Digest* out);

/// True when `text` is a digest text: exactly 64 characters of 0-9 and a-f.
bool hashPattern(std::string_view text);

/// Lowercase hexadecimal form of bytes, high half first.
std::string toHex(const void* data, size_t size);

}  // namespace talmor
