#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmor {

/// One step through UTF-8 text.
struct Utf8Step {
  char32_t codePoint;  // kReplacementCharacter when the bytes are not valid UTF-8
  size_t length;       // bytes consumed, at least 1; exactly 1 for an invalid byte
  bool valid;
};

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

/// Decodes the character that starts at `text[pos]` (`pos` < size). Overlong forms, surrogates,
/// code points above U+10FFFF and truncated sequences are invalid: each of their bytes counts as
/// one invalid step on its own, so the caller sees one replacement per bad byte.
Utf8Step nextUtf8(std::string_view text, size_t pos);

/// Appends `codePoint` (a valid scalar value) to `out` in UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace talmor
