/*
 * Checks Base64 in both directions, and that decoding refuses missing or misplaced padding,
 * whitespace and the URL-safe alphabet.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace talmor {
namespace {

TEST(Base64Test, RoundTripsTheRfcExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encodeBase64(plain), encoded);
    EXPECT_EQ(decodeBase64(encoded), std::optional<std::string>(plain)) << encoded;
  }
  // Covers the last two symbols of the alphabet: 62, 63, 62, 63 in six bits each regroup into the
  // bytes fb ff bf.
  EXPECT_EQ(decodeBase64("+/+/"), std::optional<std::string>("\xfb\xff\xbf"));
}

TEST(Base64Test, RefusesAnythingButStrictStandardForm) {
  for (const char* text : {"Zg", "Zg=", "Zm9", "Zg===", "Z===", "====", "Zg==Zg==", "Z=g=",
                           "Zm9v\n", " Zm9v", "Zm 9v", "Zm9v\r\n", "-_-_", "Zm9v*AAA", "Zm8=A"}) {
    EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
  }
  // The explicit length carries the NUL into the decoder; a plain literal would stop after "Zm".
  EXPECT_EQ(decodeBase64(std::string("Zm\0v", 4)), std::nullopt);
}

}  // namespace
}  // namespace talmor
