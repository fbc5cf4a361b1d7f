/*
 * Appends compact JSON to a single string, with needComma_ alone deciding where commas go. Keys,
 * values and opening brackets pass through separate(), then set the flag for whatever follows. No
 * nesting is recorded, so the caller must pair begin and end calls and give each object member a
 * key, then a value.
 */
#include "core/json_writer.h"

#include <charconv>

#include "core/utf8.h"

namespace talmor {
namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
  // Four digits suffice because jsonEscapesAsUnicode accepts nothing above U+2029. For 0x2028 the
  // shifts 12, 8, 4 and 0 pick 2, 0, 2 and 8.
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Escapes that keep the text safe inside HTML and JavaScript as well as JSON.
void appendEscapedAscii(std::string& out, char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default:
      if (jsonEscapesAsUnicode(static_cast<unsigned char>(c))) {
        appendUnicodeEscape(out, static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

void appendJsonString(std::string& out, std::string_view value) {
  out += '"';
  for (size_t pos = 0; pos < value.size();) {
    size_t run = pos;
    while (run < value.size() && jsonCopiesAsIs(value[run])) ++run;
    // Plain bytes go out in one append. Bytes from 0x80 up are not in the table, so they end the
    // run and are decoded below.
    if (run > pos) {
      out.append(value.data() + pos, run - pos);
      pos = run;
      continue;
    }
    const Utf8Step step = nextUtf8(value, pos);
    if (!step.valid) {
      out += "\\ufffd";
    } else if (step.codePoint < 0x80) {
      appendEscapedAscii(out, value[pos]);
    } else if (jsonEscapesAsUnicode(step.codePoint)) {
      appendUnicodeEscape(out, step.codePoint);
    } else {
      out.append(value.substr(pos, step.length));
    }
    // The loop ends only if nextUtf8 gives a length of at least 1, for invalid bytes too.
    pos += step.length;
  }
  out += '"';
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

// No separate() here, so a closing brace never follows a comma; setting the flag makes the next
// sibling start with one.
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  // The value must follow the colon without a comma.
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  separate();
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so to_chars cannot run
  // out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

std::string jsonString(std::string_view value) {
  std::string out;
  appendJsonString(out, value);
  return out;
}

}  // namespace talmor
