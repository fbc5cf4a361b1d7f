/*
 * Exercises the two steps from JSON text to plain fields. parseJsonValue builds a JsonValue tree
 * from the first value in the text, and a JsonObjectDecoder, told beforehand which name belongs to
 * which field, walks the members of an object and writes through the pointers it was given. The
 * decoder tests get their trees from parsed(), so they rely on the parser keeping members in
 * document order, duplicates included.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace talmor {
namespace {

using Kind = JsonValue::Kind;

// A failed parse is reported with its text but does not end the test; the caller carries on with a
// default value instead of touching a result that is not there.
JsonValue parsed(std::string_view text) {
  Result<JsonValue> result = parseJsonValue(text);
  EXPECT_TRUE(result.ok()) << text;
  return result.ok() ? std::move(result).value() : JsonValue();
}

TEST(ParseJsonValueTest, DecodesOneValueAndIgnoresWhatFollows) {
  // The bytes \xff\xfe are not valid UTF-8 and would be refused inside a string, but after the
  // value they are not an error.
  for (const char* text : {"{\"a\":1} garbage", "{\"a\":1}{", "{\"a\":1}]", "{\"a\":1}\xff\xfe",
                           " \n{\"a\":1}\n"}) {
    const JsonValue value = parsed(text);
    ASSERT_EQ(value.kind, Kind::Object) << text;
    ASSERT_EQ(value.members.size(), 1u) << text;
    EXPECT_EQ(value.members[0].first, "a");
    EXPECT_EQ(value.members[0].second.integer, 1);
  }
  EXPECT_EQ(parsed("[1,2] [3]").items.size(), 2u);
  EXPECT_EQ(parsed("\"x\" \"y\"").text, "x");
  EXPECT_EQ(parsed("true false").boolean, true);
}

TEST(ParseJsonValueTest, FailsOnSyntaxErrorsAndValuesCutShort) {
  for (const char* text : {"", " ", "{", "{\"a\":1", "{\"a\":}", "[1,]", "{\"a\" 1}", "nul",
                           "\"abc", "[1 2]", "{'a':1}", "1.", "-", "\"\\x\"", "garbage",
                           "\"\xff\"", "\"\\ud800\"", "[\"a\",", "{\"a\":[{\"b\":"}) {
    Result<JsonValue> result = parseJsonValue(text);
    EXPECT_FALSE(result.ok()) << text;
    if (!result.ok()) {
      // One fixed text serves for all these faults, so it does not tell where the input went
      // wrong.
      EXPECT_EQ(result.error().text(), "Неверный формат JSON");
    }
  }
}

TEST(ParseJsonValueTest, DecodesEveryKindOfValue) {
  const JsonValue value = parsed(
      R"({"n":null,"t":true,"f":false,"s":"Ж\u0416\n","a":[1,"x",[]],"o":{"k":{}}})");
  ASSERT_EQ(value.members.size(), 6u);
  EXPECT_EQ(value.members[0].second.kind, Kind::Null);
  EXPECT_EQ(value.members[1].second.kind, Kind::Boolean);
  EXPECT_TRUE(value.members[1].second.boolean);
  EXPECT_FALSE(value.members[2].second.boolean);
  EXPECT_EQ(value.members[3].second.kind, Kind::String);
  EXPECT_EQ(value.members[3].second.text, "ЖЖ\n");
  const JsonValue& array = value.members[4].second;
  ASSERT_EQ(array.kind, Kind::Array);
  ASSERT_EQ(array.items.size(), 3u);
  EXPECT_EQ(array.items[0].integer, 1);
  EXPECT_EQ(array.items[1].text, "x");
  EXPECT_EQ(array.items[2].kind, Kind::Array);
  const JsonValue& object = value.members[5].second;
  ASSERT_EQ(object.kind, Kind::Object);
  EXPECT_EQ(object.members[0].first, "k");
  EXPECT_EQ(object.members[0].second.kind, Kind::Object);
}

TEST(ParseJsonValueTest, KeepsEveryMemberInDocumentOrder) {
  const JsonValue value = parsed(R"({"b":1,"a":2,"b":3,"":4})");
  ASSERT_EQ(value.members.size(), 4u);
  const char* names[] = {"b", "a", "b", ""};
  // Each value is its position plus one, so a merged or reordered duplicate "b" would show at
  // once.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(value.members[i].first, names[i]);
    EXPECT_EQ(value.members[i].second.integer, static_cast<int64_t>(i + 1));
  }
}

// The spelling decides the kind: 1.0 and 1e3 are fractions although their values are whole. An
// integer literal that fits int64_t sets integer and leaves text empty. One step beyond, as with
// 9223372036854775808, integer stays 0 and text keeps the literal digit for digit.
TEST(ParseJsonValueTest, ClassifiesNumbersByTheirLiteral) {
  struct Case {
    const char* text;
    Kind kind;
    int64_t integer;
    const char* literal;
  } cases[] = {
      {"0", Kind::Integer, 0, ""},
      {"-0", Kind::Integer, 0, ""},
      {"42", Kind::Integer, 42, ""},
      {"-42", Kind::Integer, -42, ""},
      {"9223372036854775807", Kind::Integer, INT64_MAX, ""},
      {"-9223372036854775808", Kind::Integer, INT64_MIN, ""},
      {"9223372036854775808", Kind::IntegerOutOfRange, 0, "9223372036854775808"},
      {"18446744073709551615", Kind::IntegerOutOfRange, 0, "18446744073709551615"},
      {"18446744073709551616", Kind::IntegerOutOfRange, 0, "18446744073709551616"},
      {"-9223372036854775809", Kind::IntegerOutOfRange, 0, "-9223372036854775809"},
      {"123456789012345678901234567890", Kind::IntegerOutOfRange, 0,
       "123456789012345678901234567890"},
      {"1.0", Kind::Fraction, 0, "1.0"},
      {"1e3", Kind::Fraction, 0, "1e3"},
      {"1E3", Kind::Fraction, 0, "1E3"},
      {"-2.5e-3", Kind::Fraction, 0, "-2.5e-3"},
  };
  for (const Case& c : cases) {
    const JsonValue value = parsed(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(value.integer, c.integer) << c.text;
    EXPECT_EQ(value.text, c.literal) << c.text;
  }
}

// This holds for plain digits too: 30 of them still parse as IntegerOutOfRange, but 400 exceed the
// largest double, about 1.8e308.
TEST(ParseJsonValueTest, FailsOnNumbersBeyondTheRangeOfDouble) {
  // The parser refuses them outright; no field could take them anyway.
  for (const std::string& text : {std::string("1e400"), std::string("[-1e400]"),
                                   std::string(400, '9'), "{\"x\":" + std::string(400, '9') + "}"}) {
    EXPECT_FALSE(parseJsonValue(text).ok()) << text;
  }
}

std::string nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJsonValueTest, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parseJsonValue(nested(kMaxJsonDepth, '[', ']')).ok());
  EXPECT_FALSE(parseJsonValue(nested(kMaxJsonDepth + 1, '[', ']')).ok());

  std::string objects;
  // The innermost 1 adds no level, so this is exactly at the limit. The array put around it below
  // goes one over, which shows that arrays and objects share one count.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(parseJsonValue(objects).ok());
  EXPECT_FALSE(parseJsonValue("[" + objects + "]").ok());

  // Hostile input far deeper than the limit, closed or cut short, fails without a crash.
  EXPECT_FALSE(parseJsonValue(nested(1000000, '[', ']')).ok());
  EXPECT_FALSE(parseJsonValue(std::string(1000000, '[')).ok());
}

TEST(JsonValueTest, DestroysAVeryDeepTreeWithoutRecursion) {
  // The tip is an array at every step. Even steps add an object and an array inside it, odd steps
  // add one array, so 200000 steps give 300000 levels. Each vector receives a single element, so
  // the pointer to the tip stays valid.
  JsonValue root(Kind::Array);
  JsonValue* tip = &root;
  for (int i = 0; i < 200000; ++i) {
    tip->items.emplace_back(i % 2 == 0 ? Kind::Object : Kind::Array);
    JsonValue& child = tip->items.back();
    if (child.kind == Kind::Object) {
      child.members.emplace_back("k", JsonValue(Kind::Array));
      tip = &child.members.back().second;
    } else {
      tip = &child;
    }
  }
  root = JsonValue();  // must return, not overflow the stack
  EXPECT_TRUE(root.items.empty());
}

// The initial values are what a field keeps when its member is absent or null.
struct Manifest {
  std::string path;
  int64_t size = 0;
  bool keep = false;
};

// The returned decoder holds pointers into m, so m must outlive it.
JsonObjectDecoder manifestDecoder(Manifest& m) {
  JsonObjectDecoder decoder;
  decoder.text("p", &m.path).integer("s", &m.size).boolean("keep", &m.keep);
  return decoder;
}

TEST(JsonObjectDecoderTest, DecodesMembersIntoFields) {
  // Names match without regard to case, and the last matching member wins whatever its spelling:
  // {"p":"a","P":"b"} gives "b". A null leaves the field as it was, so {"p":"a","p":null} keeps
  // "a". Unknown names are skipped. Types are not converted: "5", 5.0 and 5e0 are all refused for
  // an integer field.
  struct Case {
    const char* json;
    bool ok;
    Manifest expected;
  } cases[] = {
      {R"({"p":"a/b","s":5,"keep":true})", true, {"a/b", 5, true}},
      {R"({})", true, {"", 0, false}},
      {R"({"P":"a","S":7,"KEEP":true})", true, {"a", 7, true}},
      {R"({"p":"a","P":"b"})", true, {"b", 0, false}},
      {R"({"P":"b","p":"a"})", true, {"a", 0, false}},
      {R"({"p":"a","p":"c"})", true, {"c", 0, false}},
      {R"({"p":"a","p":null})", true, {"a", 0, false}},
      {R"({"p":null,"s":null,"keep":null})", true, {"", 0, false}},
      {R"({"other":[1,{}],"p":"x","files":"y"})", true, {"x", 0, false}},
      {R"({"s":-1})", true, {"", -1, false}},
      {R"({"s":"5"})", false, {}},
      {R"({"s":5.0})", false, {}},
      {R"({"s":5e0})", false, {}},
      {R"({"s":9223372036854775808})", false, {}},
      {R"({"s":true})", false, {}},
      {R"({"p":5})", false, {}},
      {R"({"p":["a"]})", false, {}},
      {R"({"keep":1})", false, {}},
      {R"({"keep":"true"})", false, {}},
      {R"({"p":"a","s":"bad"})", false, {}},
  };
  for (const Case& c : cases) {
    Manifest m;
    const bool ok = manifestDecoder(m).decode(parsed(c.json));
    EXPECT_EQ(ok, c.ok) << c.json;
    // Fields are compared only after success; what a failed decode leaves in them is not promised
    // here.
    if (ok && c.ok) {
      EXPECT_EQ(m.path, c.expected.path) << c.json;
      EXPECT_EQ(m.size, c.expected.size) << c.json;
      EXPECT_EQ(m.keep, c.expected.keep) << c.json;
    }
  }
}

TEST(JsonObjectDecoderTest, RefusesValuesThatAreNotObjects) {
  // A null is refused as the whole document, though as the value of a member it is accepted.
  for (const char* json : {"null", "[]", "[{\"p\":\"a\"}]", "\"p\"", "1", "true"}) {
    Manifest m;
    EXPECT_FALSE(manifestDecoder(m).decode(parsed(json))) << json;
  }
}

TEST(JsonObjectDecoderTest, PrefersTheExactNameOverACaseFoldedOne) {
  std::string upper;
  std::string lower;
  JsonObjectDecoder decoder;
  decoder.text("Version", &upper).text("version", &lower);
  ASSERT_TRUE(decoder.decode(parsed(R"({"version":"a","VERSION":"b","Version":"c"})")));
  // "version" matches its field exactly; "VERSION" goes to the first field that folds alike.
  EXPECT_EQ(lower, "a");
  // "VERSION" put "b" here first, and the exact "Version" then overwrote it.
  EXPECT_EQ(upper, "c");
}

TEST(JsonObjectDecoderTest, MatchesNamesUnderUnicodeCaseFolding) {
  std::string cyrillic;
  std::string kelvin;
  JsonObjectDecoder decoder;
  decoder.text("жар", &cyrillic).text("kind", &kelvin);
  // U+212A is the Kelvin sign, which folds to an ordinary k; a comparison that folds only ASCII
  // would miss both names.
  ASSERT_TRUE(decoder.decode(parsed("{\"ЖАР\":\"a\",\"\u212Aind\":\"b\"}")));
  EXPECT_EQ(cyrillic, "a");
  EXPECT_EQ(kelvin, "b");
}

TEST(JsonObjectDecoderTest, HandsCustomFieldsTheirValueButNeverNull) {
  std::vector<Kind> seen;
  bool accept = true;
  JsonObjectDecoder decoder;
  decoder.custom("files", [&](const JsonValue& value) {
    seen.push_back(value.kind);
    return accept;
  });
  // The null is skipped before the callback is asked, so three members lead to two calls.
  ASSERT_TRUE(decoder.decode(parsed(R"({"files":[1],"Files":null,"FILES":{}})")));
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::Array, Kind::Object}));
  accept = false;
  // A false from the callback fails the whole decode, while the null below still succeeds because
  // the callback is not run.
  EXPECT_FALSE(decoder.decode(parsed(R"({"files":[]})")));
  EXPECT_TRUE(decoder.decode(parsed(R"({"files":null})")));
}

}  // namespace
}  // namespace talmor
