/*
 * Turns UTF-8 bytes into code points and back. nextUtf8 takes the first bits from the lead byte,
 * adds six from each continuation byte and then checks the value's range; appendUtf8 splits a code
 * point the same way in reverse, without checking it.
 */
#include "core/utf8.h"

namespace talmor {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Step nextUtf8(std::string_view text, size_t pos) {
  const Utf8Step invalid{kReplacementCharacter, 1, false};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  size_t length;
  char32_t codePoint;
  char32_t smallest;
  // `smallest` is the least value that needs this length. The bytes C3 A9 give 3 from the lead,
  // then (3 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return invalid;  // a stray continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (text.size() - pos < length) return invalid;
  for (size_t i = 1; i < length; ++i) {
    if (!continuation(byte(i))) return invalid;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // The lead byte does not rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 to
  // 0x110000.
  if (codePoint < smallest || codePoint > 0x10FFFF) return invalid;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return invalid;
  return {codePoint, length, true};
}

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    // U+20AC comes out as E2 82 AC.
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace talmor
