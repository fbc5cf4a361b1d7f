/*
 * Checks how the name bytes of a zip entry become UTF-8, or no name at all when they are refused.
 * The flag selects UTF-8 over the old DOS code page, and a Unicode path, where present, supplies
 * the name instead.
 */
#include "core/zip_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talmor {
namespace {

using namespace std::string_literals;

TEST(ZipNamesTest, DecodesTheStoredBytesByTheFormatsRule) {
  const struct {
    // The s suffix keeps the full length, so "a\0b"s is three bytes; a plain literal would end at
    // the NUL.
    std::string stored;
    bool utf8Flag;
    std::optional<std::string> unicodePath;  // a 0x7075 field whose checksum matched
    std::optional<std::string> name;
  } cases[] = {
      {"bin/Game.exe", false, std::nullopt, "bin/Game.exe"},
      {"a\0b"s, false, std::nullopt, std::nullopt},
      {"a\0b"s, true, std::nullopt, std::nullopt},
      {"a\0b"s, false, "a b", std::nullopt},
      {"a b", false, "a\0b"s, std::nullopt},
      {"\x01\x7f\x80\xff", false, std::nullopt, "\u263a\u2302\u00c7\u00a0"},
      {"a\tb\x7f", false, std::nullopt, "a\tb\x7f"},  // plain ASCII stays as it is
      {"\xc3\xa9", false, std::nullopt, "\u251c\u2310"},
      {"\xc3\xa9", true, std::nullopt, "\u00e9"},
      {"\xc3", true, std::nullopt, std::nullopt},
      {"\xed\xa0\x80", true, std::nullopt, std::nullopt},  // a surrogate
      {"\x88\xa3\xe0\xa0", false, "\u0418\u0433\u0440\u0430", "\u0418\u0433\u0440\u0430"},
      {"x", false, "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString keeps control and non-ASCII bytes readable in a failure message.
    EXPECT_EQ(decodeZipName(c.stored, c.utf8Flag, c.unicodePath), c.name)
        << testing::PrintToString(c.stored) << " " << c.utf8Flag;
  }
}

}  // namespace
}  // namespace talmor
