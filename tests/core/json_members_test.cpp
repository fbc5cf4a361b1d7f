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
  ASSERT_TRUE(forEachJsonMember(
      R"({"b":{"x":[1,{"y":null}],"z":"t"},"a":7,"b":"again","c":[],"d":null} trailing {)",
      [&](std::string& name, JsonValue& value) {
        visited.names.push_back(name);
        visited.kinds.push_back(value.kind);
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
  EXPECT_FALSE(streamMembers(R"({"a":1,"b":{"c":tru})", &partly));
  EXPECT_EQ(partly.names, std::vector<std::string>{"a"});

  Visited stopped;
  EXPECT_FALSE(streamMembers(R"({"a":1,"b":2,"c":3})", &stopped, 2));
  EXPECT_EQ(stopped.names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace talmor
