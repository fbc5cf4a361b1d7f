// Placeholder until the Unicode helpers land: ASCII only.
#include "core/unicode_case.h"

#include <cctype>

namespace talmor {

std::string simpleLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return simpleLowercase(a) == simpleLowercase(b);
}

}  // namespace talmor
