#include "core/unicode_case.h"

#include <unicode/uchar.h>

#include "core/utf8.h"

namespace talmor {
namespace {

// ICU works on UChar32; our code points are always valid scalar values here.
char32_t lowercase(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace

std::string simpleLowercase(std::string_view text) {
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
