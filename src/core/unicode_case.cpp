#include "core/unicode_case.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/utf8.h"

namespace talmor {
namespace {

// ICU works on UChar32; our code points are always valid scalar values here.
char32_t lowercase(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string simpleLowercase(std::string_view text) {
  // Paths are nearly always plain ASCII, whose mappings need no decoding at all.
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) c = asciiLower(c);
    return out;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = nextUtf8(text, pos);
    if (step.codePoint < 0x80) {
      out += static_cast<char>(step.codePoint >= 'A' && step.codePoint <= 'Z'
                                   ? step.codePoint + ('a' - 'A')
                                   : step.codePoint);
    } else {
      appendUtf8(out, lowercase(step.codePoint));
    }
    pos += step.length;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII letters fold among themselves; only a character beyond ASCII can fold onto one (the
  // Kelvin sign onto "k"), so two plain ASCII texts compare byte by byte, case aside.
  if (isAscii(a) && isAscii(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return asciiLower(x) == asciiLower(y); });
  }
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Utf8Step x = nextUtf8(a, i);
    const Utf8Step y = nextUtf8(b, j);
    if (x.codePoint != y.codePoint && fold(x.codePoint) != fold(y.codePoint)) return false;
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace talmor
