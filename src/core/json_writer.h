#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talmor {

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
