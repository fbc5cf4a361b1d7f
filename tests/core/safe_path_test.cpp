/*
 * Pins which relative paths valid() accepts, including the length limit, which counts bytes and
 * not letters.
 */
#include "core/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace talmor {
namespace {

// 110 letters make 220 bytes, the longest path accepted here; 111 make 222 and are refused.
std::string cyrillic(int letters) {
  std::string text;
  for (int i = 0; i < letters; ++i) text += "ж";  // two bytes in UTF-8
  return text;
}

TEST(ValidTest, AcceptsSafeRelativePaths) {
  for (const std::string& path :
       {std::string("a/b.txt"), std::string("a b/c"), std::string(".hidden"),
        std::string(220, 'x'), cyrillic(110), std::string("dir/\x01name")}) {
    EXPECT_TRUE(valid(path)) << path;
  }
}

TEST(ValidTest, RejectsUnsafePaths) {
  // The explicit length keeps the NUL; without it the string would be just "a", which is
  // acceptable.
  const std::string withNul("a\0b", 3);
  for (const std::string& path :
       {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
        std::string("./a"), std::string("a/./b"), std::string("a/.."), std::string("../a"),
        std::string("a."), std::string("a/b."), std::string("a /b"), std::string("C:x"),
        std::string("a\\b"), withNul, std::string(221, 'x'), cyrillic(111)}) {
    EXPECT_FALSE(valid(path)) << path;
  }
}

}  // namespace
}  // namespace talmor
