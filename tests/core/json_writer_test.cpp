/*
 * Pins the exact text produced for JSON: how jsonString quotes and escapes, and how JsonWriter
 * joins chained calls into a compact document. Keys go through the same escaping as string values.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace talmor {
namespace {

TEST(JsonStringTest, EscapesWhatJsonAndHtmlNeed) {
  // The input is a std::string so that it can hold a NUL; that row passes its length, 3, or it
  // would end up empty.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"Загрузка: ж Ж", "\"Загрузка: ж Ж\""},
      {"\u00e9\u20ac\U0001F600\U0010FFFF", "\"\u00e9\u20ac\U0001F600\U0010FFFF\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},        // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xd0", R"("\ufffd")"},                            // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                // cut short before ASCII
      {"\xd0\xd0\x96", "\"\\ufffdЖ\""},                   // a bad lead, then a good letter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.input), c.expected) << c.input;
  }
}

TEST(JsonWriterTest, WritesCompactJsonWithCommasInPlace) {
  JsonWriter writer;
  // The caller never writes a comma. One is due between siblings, also after an empty object or
  // array, but not after a key or an opening bracket. The two int64_t extremes must keep every
  // digit, which a detour through double would lose.
  writer.beginObject()
      .key("dir").string("/home/ж")
      .key("pct").integer(-1)
      .key("list").beginArray().integer(1).boolean(true).beginObject().endObject()
      .beginArray().endArray().string("<").endArray()
      .key("n").integer(INT64_MIN)
      .key("m").integer(INT64_MAX)
      .key("empty").beginObject().endObject()
      .key("t").boolean(false)
      .endObject();
  EXPECT_EQ(writer.text(),
            R"({"dir":"/home/ж","pct":-1,"list":[1,true,{},[],"\u003c"],)"
            R"("n":-9223372036854775808,"m":9223372036854775807,"empty":{},"t":false})");
}

TEST(JsonWriterTest, EscapesKeysLikeStrings) {
  JsonWriter writer;
  writer.beginObject().key("a\"<\xff").integer(0).endObject();
  EXPECT_EQ(writer.take(), R"({"a\"\u003c\ufffd":0})");
}

}  // namespace
}  // namespace talmor
