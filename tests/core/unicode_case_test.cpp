/*
 * Runs tables of UTF-8 strings through a lowercase mapping and a case-insensitive comparison. Both
 * work one character at a time, without context or expansion, and both count an invalid byte as
 * U+FFFD instead of failing.
 */
#include "core/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace talmor {
namespace {

// Invalid input is replaced byte by byte: ED A0 80, an encoded surrogate, gives three U+FFFD,
// while the valid neighbours of a stray FF are still lowered.
TEST(SimpleLowercaseTest, LowersEveryCharacter) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"Main.app/Contents/MacOS/Main", "main.app/contents/macos/main"},
      {"ЖУРНАЛ Жж", "журнал жж"},
      {"\u212A", "k"},                  // Kelvin sign
      {"\u0130", "i"},                  // capital I with dot: simple mapping only
      {"\u1E9E", "\u00DF"},             // capital sharp s
      {"ΣΑΣ", "σασ"},                   // no final-sigma context
      {"\U00010400", "\U00010428"},     // Deseret, four bytes
      {"a\xffZ", "a\xEF\xBF\xBDz"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xd0", "\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"1-_ .", "1-_ ."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simpleLowercase(c.input), c.expected) << c.input;
  }
}

// Lowercasing both sides would not be enough: Σ lowers to σ, which still differs from ς, yet that
// pair has to compare equal.
TEST(EqualFoldTest, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Main.app", "MAIN.APP", true},
      {"main.app", "main.ap", false},
      {"main", "maim", false},
      {"Ж", "ж", true},
      {"ЖУК", "жук", true},
      {"жук", "жуки", false},
      {"\u212A", "k", true},
      {"\u212A", "K", true},
      {"\u017F", "S", true},           // long s
      {"ß", "ss", false},              // full folding is not used
      {"ς", "Σ", true},
      {"\xff", "\xfe", true},          // invalid bytes count as U+FFFD
      {"\xff", "\uFFFD", true},
      {"a\xff", "a", false},
      {"DE Vorida", "de vorida", true},
      {"a", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped call checks symmetry, so a prefix pair such as "main.app" and "main.ap" is tried
    // with the longer string on either side.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace talmor
