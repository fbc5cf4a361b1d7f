/*
 * Feeds small property lists to infoPlistString and compares either the string it returns or its
 * error text. The cases separate a well-formed list without the wanted string from text that
 * cannot be read as an XML list at all.
 */
#include "codesign/info_plist.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talmor {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}

TEST(InfoPlistTest, ReadsStringsOfTheTopLevelDictionaryOnly) {
  test::ScopedTempDir dir;
  const std::string path = dir.sub("Info.plist");
  const std::string missing = path + ": нет строки CFBundleIdentifier";
  const std::string malformed = path + ": не XML-список свойств";
  // A key whose value is not a string counts as missing. The entity &nbsp; makes the list
  // malformed, because XML itself predefines only amp, lt, gt, quot and apos. In the accepted case
  // &#46; is the character with code 46, a full stop.
  const struct {
    std::string text;
    std::string value;  // or the error
  } cases[] = {
      {plist("  <key>CFBundleIdentifier</key>\n  <string>invalid.talmor.launcher</string>\n"),
       "invalid.talmor.launcher"},
      {plist("<key>CFBundleIdentifier</key><string>a&amp;b&#46;&lt;c&gt;</string>"), "a&b.<c>"},
      // A nested dictionary's key of the same name, and one in a comment, are not the bundle's.
      {plist("<key>Types</key><array><dict><key>CFBundleIdentifier</key><string>inner</string>"
             "</dict></array><!-- <key>CFBundleIdentifier</key><string>x</string> -->"
             "<key>CFBundleIdentifier</key><string>outer</string>"),
       "outer"},
      {plist("<key>Types</key><dict><key>CFBundleIdentifier</key><string>inner</string></dict>"),
       missing},
      {plist("<key>CFBundleIdentifier</key><true/>"), missing},
      {plist("<key>CFBundleIdentifier</key><string>a&nbsp;b</string>"), malformed},
      {plist("<key>CFBundleIdentifier</key><string>unended"), malformed},
      {std::string("bplist00\xd1\x01\x02", 11), malformed},
  };
  for (const auto& c : cases) {
    test::writeTestFile(path, c.text);
    Result<std::string> read = infoPlistString(path, "CFBundleIdentifier");
    // One column serves both outcomes: a success is compared by value and a failure by message.
    EXPECT_EQ(read.ok() ? read.value() : read.error().text(), c.value) << c.text;
  }
  // A file that cannot be opened is also an error, not an empty string; its wording is left open.
  EXPECT_FALSE(infoPlistString(dir.sub("none"), "CFBundleIdentifier").ok());
}

}  // namespace
}  // namespace talmor
