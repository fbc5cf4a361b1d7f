#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talmor {

/// Printable ASCII that the writer copies into a string as it is: everything from the space
/// to U+007F but the quotation mark, the backslash, "<", ">" and "&". A table, as the local
/// index alone runs tens of thousands of paths and digests through the writer and its reader.
inline constexpr std::array<bool, 256> kJsonPlainAscii = [] {
  std::array<bool, 256> table{};
  for (unsigned byte = 0x20; byte < 0x80; ++byte) table[byte] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

inline bool jsonCopiesAsIs(char c) { return kJsonPlainAscii[static_cast<unsigned char>(c)]; }

/// Whether the writer writes the character `codePoint` of a string as \uXXXX: the control
/// characters without a short escape, "<", ">", "&", U+2028 and U+2029.
constexpr bool jsonEscapesAsUnicode(unsigned codePoint) {
  if (codePoint < 0x20) {
    return codePoint != '\n' && codePoint != '\r' && codePoint != '\t' && codePoint != '\b' &&
           codePoint != '\f';
  }
  return codePoint == '<' || codePoint == '>' || codePoint == '&' || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

/// Compact JSON text, written in the order the calls come. Strings escape quotation mark,
/// backslash and control characters, write "<", ">", "&" as \u003c, \u003e, \u0026 and U+2028,
/// U+2029 as \u2028, \u2029, and replace bytes that are not valid UTF-8 by \ufffd; everything
/// else, Cyrillic included, stays UTF-8.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& integer(int64_t value);
  JsonWriter& boolean(bool value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

/// `value` as a JSON string literal with the escapes above.
std::string jsonString(std::string_view value);

}  // namespace talmor
