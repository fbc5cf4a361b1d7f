#include "sync/index_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "sync/local_index.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::readTestFile;
using test::ScopedTempDir;
using test::writeTestFile;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(LocalIndexTest, EncodesCompactlyInByteOrderWithEscapes) {
  LocalIndex index;
  index.set("main.app/contents/macos/main", {1234, 1700000000123456789, kHashA});
  index.set("data/<a>&b", {0, -5, kHashB});
  index.set("\xd0\xb0.txt", {7, 8, "x<y"});  // Cyrillic sorts after every ASCII byte
  index.set("Z", {1, 2, "h"});               // an uppercase byte sorts before lowercase ones
  index.set("None", {3, 4, ""});
  EXPECT_EQ(encodeLocalIndex(index),
            "{\"None\":{\"s\":3,\"m\":4,\"h\":\"\"},"
            "\"Z\":{\"s\":1,\"m\":2,\"h\":\"h\"},"
            "\"data/\\u003ca\\u003e\\u0026b\":{\"s\":0,\"m\":-5,\"h\":\"" + kHashB + "\"},"
            "\"main.app/contents/macos/main\":{\"s\":1234,\"m\":1700000000123456789,\"h\":\"" +
                kHashA + "\"},"
            "\"\xd0\xb0.txt\":{\"s\":7,\"m\":8,\"h\":\"x\\u003cy\"}}");
  EXPECT_EQ(encodeLocalIndex({}), "{}");
}

TEST(LocalIndexTest, ReadsWhatItWrote) {
  ScopedTempDir dir;
  LocalIndex index;
  index.set("a/b", {10, 20, kHashA});
  index.set("c&d", {0, 0, kHashB});
  writeLocalIndex(dir.sub("sync-index.json"), index);
  LocalIndex read = readLocalIndex(dir.sub("sync-index.json"));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("a/b").Size, 10);
  EXPECT_EQ(read.at("a/b").MTime, 20);
  EXPECT_EQ(read.at("a/b").Hash, kHashA);
  EXPECT_EQ(read.at("c&d").Hash, kHashB);
}

struct ReadCase {
  const char* name;
  std::string text;  // "<none>": no file at all
  std::vector<std::string> keys;
};

TEST(LocalIndexTest, ReadsWhatCanBeReadAndIgnoresTheRest) {
  const std::string entry = "{\"s\":1,\"m\":2,\"h\":\"" + kHashA + "\"}";
  const ReadCase cases[] = {
      {"missing file", "<none>", {}},
      {"empty file", "", {}},
      {"broken JSON", "{\"a\":{\"s\":1", {}},
      {"null", "null", {}},
      {"array", "[" + entry + "]", {}},
      {"empty object", "{}", {}},
      {"one good entry", "{\"a\":" + entry + "}", {"a"}},
      {"text after the value is not examined", "{\"a\":" + entry + "} trailing", {"a"}},
      {"bad members are left out",
       "{\"a\":" + entry + ",\"b\":{\"s\":\"1\"},\"c\":null,\"d\":5,\"e\":{\"m\":1.5},"
       "\"f\":{\"h\":7},\"g\":" + entry + "}",
       {"a", "g"}},
      {"keys matched without regard to case, unknown members ignored",
       "{\"a\":{\"S\":1,\"M\":2,\"H\":\"" + kHashA + "\",\"x\":[1]}}", {"a"}},
  };
  for (const ReadCase& c : cases) {
    ScopedTempDir dir;
    if (c.text != "<none>") writeTestFile(dir.sub("sync-index.json"), c.text);
    LocalIndex read = readLocalIndex(dir.sub("sync-index.json"));
    std::vector<std::string> keys;
    read.forEachInOrder([&](std::string_view key, const indexEntry& value) {
      keys.emplace_back(key);
      EXPECT_EQ(value.Size, 1) << c.name;
      EXPECT_EQ(value.MTime, 2) << c.name;
      EXPECT_EQ(value.Hash, kHashA) << c.name;
    });
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// Only a file that holds exactly the bytes writeLocalIndex would write counts as up to date.
TEST(LocalIndexTest, IsUpToDateOnlyInExactlyItsOwnForm) {
  LocalIndex index;
  index.set("a/b", {10, 20, kHashA});
  index.set("c&d", {0, -1, kHashB});
  const std::string own = encodeLocalIndex(index);
  const std::string a = "\"a/b\":{\"s\":10,\"m\":20,\"h\":\"" + kHashA + "\"}";
  const std::string c = "\"c\\u0026d\":{\"s\":0,\"m\":-1,\"h\":\"" + kHashB + "\"}";
  ASSERT_EQ(own, "{" + a + "," + c + "}");
  const std::pair<std::string, bool> cases[] = {
      {own, true},
      {"{}", true},
      {"{" + a + "}", true},
      {own + " ", false},
      {" " + own, false},
      {"{" + c + "," + a + "}", false},            // out of order
      {"{" + a + "," + a + "," + c + "}", false},  // a repeated name
      {"{" + a + ",\"x\":5," + c + "}", false},    // a member that is no entry
      {"{" + a + ", " + c + "}", false},
      {"{\"a/b\":{\"m\":20,\"s\":10,\"h\":\"" + kHashA + "\"}," + c + "}", false},
      {"{\"a\\/b\":{\"s\":10,\"m\":20,\"h\":\"" + kHashA + "\"}," + c + "}", false},
      {"{\"c&d\":{\"s\":0,\"m\":-1,\"h\":\"" + kHashB + "\"}}", false},
      {own.substr(0, own.size() - 1), false},
  };
  for (const auto& [text, upToDate] : cases) {
    ScopedTempDir dir;
    writeTestFile(dir.sub("sync-index.json"), text);
    EXPECT_EQ(loadLocalIndex(dir.sub("sync-index.json")).upToDate, upToDate) << text;
  }
}

// An index larger than any one read of the file, whose members therefore straddle the reads,
// with every kind of key and digest the file may hold.
TEST(LocalIndexTest, ALargeIndexReadsBackWholeAndUpToDate) {
  LocalIndex index;
  for (int i = 0; i < 12000; ++i) {
    const std::string n = std::to_string(i);
    const std::string key = i % 5 == 0   ? "data/\xd0\xb0<" + n + ">&\"q\"\n"
                            : i % 7 == 0 ? "dir/" + std::string(i % 300, 'k') + n
                                         : "data/world/f" + n + ".bmd";
    const std::string hash = i % 11 == 0 ? "not a digest " + n : sha256Hex(n);
    index.set(key, {i * 37, -i * 1000003LL, hash});
  }
  ScopedTempDir dir;
  const std::string path = dir.sub("sync-index.json");
  writeLocalIndex(path, index);
  const std::string written = readTestFile(path);
  ASSERT_GT(written.size(), 1u << 20);  // more than one read of the file
  ASSERT_EQ(written, encodeLocalIndex(index));
  StoredIndex read = loadLocalIndex(path);
  EXPECT_TRUE(read.upToDate);
  EXPECT_TRUE(read.entries == index);

  // The same members in another form read the same, but not as up to date.
  writeTestFile(path, written.substr(0, written.size() - 1) + " }");
  read = loadLocalIndex(path);
  EXPECT_FALSE(read.upToDate);
  EXPECT_TRUE(read.entries == index);
}

TEST(LocalIndexTest, LastMemberOfAKeyWins) {
  ScopedTempDir dir;
  writeTestFile(dir.sub("i.json"), "{\"a\":{\"s\":1,\"s\":3},\"a\":{\"s\":2,\"h\":\"" + kHashA +
                                       "\"}}");
  LocalIndex read = readLocalIndex(dir.sub("i.json"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at("a").Size, 2);
  EXPECT_EQ(read.at("a").Hash, kHashA);
}

TEST(LocalIndexTest, WriteReplacesTheFileInOneRename) {
  ScopedTempDir dir;
  const std::string path = dir.sub("sync-index.json");
  LocalIndex index;
  index.set("a", {1, 2, kHashA});
  writeLocalIndex(path, index);
  struct stat created;
  ASSERT_EQ(::stat(path.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0600u);

  // An existing file is never written in place: a second name of it keeps the old bytes, so
  // a kill in the middle of the write could not have torn it.
  const std::string old(4096, 'x');
  writeTestFile(path, old, 0640);
  ASSERT_EQ(::link(path.c_str(), dir.sub("earlier").c_str()), 0);
  writeLocalIndex(path, index);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(readTestFile(path), encodeLocalIndex(index));
  EXPECT_EQ(readTestFile(dir.sub("earlier")), old);
  EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"earlier", "sync-index.json"}));

  // A place that cannot be written is simply skipped.
  writeLocalIndex(dir.sub("missing/sync-index.json"), index);
  EXPECT_FALSE(test::pathExists(dir.sub("missing")));
}

// Entries that cannot be kept are left out, and an index that lost some never replaces the
// file: the entries there are worth more than hashing every file again.
TEST(LocalIndexTest, AnIndexThatCannotKeepItsEntriesLeavesTheFileAlone) {
  ScopedTempDir dir;
  const std::string path = dir.sub("sync-index.json");
  writeTestFile(path, "{\"a\":{\"s\":1,\"m\":2,\"h\":\"" + kHashA + "\"}}");
  const std::string before = readTestFile(path);
  test::ScopedEnv tmp("TMPDIR", dir.sub("missing").c_str());
  LocalIndex index;
  index.set("b", {3, 4, kHashB});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.count("b"), 0u);
  writeLocalIndex(path, index);
  EXPECT_EQ(readTestFile(path), before);
  EXPECT_EQ(test::listFolder(dir.path()), std::vector<std::string>{"sync-index.json"});
}

}  // namespace
}  // namespace talmor
