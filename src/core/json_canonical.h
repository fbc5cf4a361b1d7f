#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talmor {

struct Sha256Digest;

/// Reads JSON text in exactly the form JsonWriter writes it, piece by piece from a cursor: no
/// white space, integers without leading zeros or "-0", strings with exactly the writer's
/// escapes and nothing raw that the writer escapes. A text in that form decodes to what these
/// pieces give, and writing the pieces again gives the same bytes, so a reader can take the
/// fast road through its own files and leave every other text to the general reader.
///
/// Every read either takes a complete piece and moves the cursor past it (Done), finds the end
/// of the bytes at hand first (More: the piece may go on in bytes still to come; the cursor
/// stays), or finds something that is not this form (Other; the cursor stays).
class CanonicalJson {
 public:
  enum class Step { Done, More, Other };

  CanonicalJson(const char* begin, const char* end) : at_(begin), end_(end) {}
  const char* at() const { return at_; }
  bool atEnd() const { return at_ == end_; }

  /// Exactly these bytes.
  Step literal(std::string_view bytes);
  /// A signed 64-bit integer.
  Step integer(int64_t* out);
  /// A string, decoded into `out` (replaced).
  Step string(std::string* out);
  /// A string of 64 lowercase hexadecimal digits, as the digest it spells.
  Step digest(Sha256Digest* out);

 private:
  const char* at_;
  const char* end_;
};

}  // namespace talmor
