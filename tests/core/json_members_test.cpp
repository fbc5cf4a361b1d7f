/*
 * Exercises the streaming reader, which hands the top-level members of one JSON object to a
 * callback instead of building the whole tree. The callback's bool says whether to go on. A second
 * form first asks, by name, for a visitor that takes an array's items singly. A false result
 * covers both a fault in the text and a stop asked for by a callback, so the tests also compare
 * what was recorded on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.h"

namespace talmor {
namespace {

struct Visited {
  std::vector<std::string> names;
  std::vector<JsonValue::Kind> kinds;
};

// The member that reaches stopAfter is still recorded before the callback returns false: with 2,
// two names are kept and the reading ends. The default never stops it.
bool streamMembers(std::string_view text, Visited* visited, size_t stopAfter = SIZE_MAX) {
  return forEachJsonMember(text, [&](std::string& name, JsonValue& value) {
    visited->names.push_back(name);
    visited->kinds.push_back(value.kind);
    return visited->names.size() < stopAfter;
  });
}

TEST(JsonMembersTest, VisitsEveryMemberWithItsWholeValueInDocumentOrder) {
  Visited visited;
  std::string nested;
  // The stray text after the closing brace must not matter, since reading ends with the object.
  ASSERT_TRUE(forEachJsonMember(
      R"({"b":{"x":[1,{"y":null}],"z":"t"},"a":7,"b":"again","c":[],"d":null} trailing {)",
      [&](std::string& name, JsonValue& value) {
        visited.names.push_back(name);
        visited.kinds.push_back(value.kind);
        // Only the first "b" is looked into, to show that a nested value arrives complete: name
        // "x", text "t" and two array items make "xt2".
        if (visited.names.size() == 1) {
          nested = value.members.at(0).first + value.members.at(1).second.text +
                   std::to_string(value.members.at(0).second.items.size());
        }
        return true;
      }));
  EXPECT_EQ(visited.names, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
  using K = JsonValue::Kind;
  EXPECT_EQ(visited.kinds, (std::vector<K>{K::Object, K::Integer, K::String, K::Array, K::Null}));
  EXPECT_EQ(nested, "xt2");
}

TEST(JsonMembersTest, FailsOnWhatIsNoObjectAndStopsWhenTold) {
  // The text {"a":1 fails although its one member is complete, because the closing brace is part
  // of the object.
  const char* refused[] = {"[1,2]", "\"text\"", "null", "7", "", "{\"a\":1", "{\"a\":}"};
  for (const char* text : refused) {
    Visited visited;
    EXPECT_FALSE(streamMembers(text, &visited)) << text;
  }
  Visited visited;
  EXPECT_TRUE(streamMembers("{}", &visited));
  EXPECT_TRUE(visited.names.empty());

  // Members before a fault have been seen; the caller decides what they are worth.
  Visited partly;
  // The fault lies inside the value of "b", so "b" is not handed over half built.
  EXPECT_FALSE(streamMembers(R"({"a":1,"b":{"c":tru})", &partly));
  EXPECT_EQ(partly.names, std::vector<std::string>{"a"});

  Visited stopped;
  EXPECT_FALSE(streamMembers(R"({"a":1,"b":2,"c":3})", &stopped, 2));
  EXPECT_EQ(stopped.names, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonMembersTest, StreamsTheItemsOfClaimedArraysOneByOne) {
  std::vector<std::string> events;
  const auto record = [&](const std::string& what) {
    events.push_back(what);
    return true;
  };
  // The name "list" is claimed each time it occurs, but only arrays are streamed. The first gives
  // three item events and then arrives as a member with no items left; the string arrives as a
  // plain member; the empty array gives no item events. The unclaimed "other" keeps its one item.
  ASSERT_TRUE(forEachJsonMember(
      R"({"list":[1,{"a":[2]},"x"],"list":"whole","other":[3],"list":[]} {)",
      [&](const std::string& name) {
        // An empty JsonItemVisitor declines the claim, and the array is then delivered whole.
        return name == "list" ? JsonItemVisitor([&](JsonValue& item) {
          return record("item " + std::to_string(static_cast<int>(item.kind)));
        })
                              : JsonItemVisitor();
      },
      [&](std::string& name, JsonValue& value) {
        return record(name + " " + std::to_string(static_cast<int>(value.kind)) + " " +
                      std::to_string(value.items.size()));
      }));
  const auto kind = [](JsonValue::Kind k) { return std::to_string(static_cast<int>(k)); };
  using K = JsonValue::Kind;
  EXPECT_EQ(events, (std::vector<std::string>{
                        "item " + kind(K::Integer), "item " + kind(K::Object),
                        "item " + kind(K::String), "list " + kind(K::Array) + " 0",
                        "list " + kind(K::String) + " 0", "other " + kind(K::Array) + " 1",
                        "list " + kind(K::Array) + " 0"}));

  // A refused item ends the reading like a refused member.
  int items = 0;
  // The counter reaches 2 on the second item, which is refused, so the third is not offered.
  EXPECT_FALSE(forEachJsonMember(
      R"({"list":[1,2,3]})",
      [&](const std::string&) { return JsonItemVisitor([&](JsonValue&) { return ++items < 2; }); },
      [](std::string&, JsonValue&) { return true; }));
  EXPECT_EQ(items, 2);
}

TEST(JsonMembersTest, CountsTheWholeDocumentAgainstTheNestingLimit) {
  // {"m": [ ... ]} with the object itself as one level, claimed or not.
  const auto nested = [](size_t depth) {
    // The object takes one level, so only depth - 1 arrays follow: depth 3 gives {"m":[[]]}.
    return "{\"m\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Claiming the outer array must not win an extra level, so both forms are held to the limit that
  // parseJsonValue keeps.
  const auto claimAll = [](const std::string&) {
    return JsonItemVisitor([](JsonValue&) { return true; });
  };
  const auto acceptAll = [](std::string&, JsonValue&) { return true; };
  EXPECT_TRUE(forEachJsonMember(nested(kMaxJsonDepth), acceptAll));
  EXPECT_FALSE(forEachJsonMember(nested(kMaxJsonDepth + 1), acceptAll));
  EXPECT_TRUE(forEachJsonMember(nested(kMaxJsonDepth), claimAll, acceptAll));
  EXPECT_FALSE(forEachJsonMember(nested(kMaxJsonDepth + 1), claimAll, acceptAll));
  EXPECT_EQ(parseJsonValue(nested(kMaxJsonDepth)).ok(), true);
  EXPECT_EQ(parseJsonValue(nested(kMaxJsonDepth + 1)).ok(), false);
}

}  // namespace
}  // namespace talmor
