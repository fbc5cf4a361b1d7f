/*
 * Converts bytes to padded base64 and back, moving three bytes or four characters at a time
 * through a 24-bit group. Decoding is all or nothing: one bad character discards the result.
 */
#include "core/base64.h"

#include <cstdint>

namespace talmor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    // The cast keeps a byte from 0x80 up from being sign-extended over the group. A lone "M" (77)
    // splits into 19 and 16, giving "TQ==".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // Only the last two characters can count as padding; any other "=" reaches sextet() and is
  // refused, as in "A===".
  if (padding == 1 && text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding places enter the group as zero bits and shorten the output: "TQ==" has two used
    // characters and yields one byte.
    size_t used = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int value = j < used ? sextet(text[i + j]) : 0;
      if (value < 0) return std::nullopt;
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>(group >> 16);
    if (used > 2) bytes += static_cast<char>((group >> 8) & 0xff);
    if (used > 3) bytes += static_cast<char>(group & 0xff);
  }
  return bytes;
}

}  // namespace talmor
