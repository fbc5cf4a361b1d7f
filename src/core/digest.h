#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmor {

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest text of `data`.
std::string sha256Hex(std::string_view data);

/// What sum() found: the digest text and the open or read error, if any.
struct FileDigest {
  std::string digest;  // after a read error: the digest of the bytes read before it
  Error error;
};

/// Streams the whole file at `path` through SHA-256. The error is absent exactly when the file
/// could be opened and read to its end; callers must test it before comparing the digest.
FileDigest sum(const std::string& path);

/// True when `text` is a digest text: exactly 64 characters of 0-9 and a-f.
bool hashPattern(std::string_view text);

/// Lowercase hexadecimal form of bytes, high half first.
std::string toHex(const void* data, size_t size);

}  // namespace talmor
