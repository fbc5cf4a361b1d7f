#include "release/release_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"

namespace talmor {
namespace {

// The refusal tests compare the whole text, so a case that is refused by a different rule than the
// one under test fails instead of passing by accident.
const char kBadPath[] = "Некорректный путь в ZIP";
const char kBadKind[] = "Неверный тип или размер файла";
const char kNoEntry[] = "Нет исполняемого файла";

// lstat() reports a link itself rather than its target. A missing path gives 0, which matches no
// expected mode because a real one carries file type bits.
mode_t modeOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// A JSON object for make_zip.py; `extra` is spliced in as further members.
std::string zipEntry(const std::string& name, const std::string& extra = "") {
  return "{\"name\":\"" + name + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// The string holds more than the opening bracket once an element is in, so a comma goes before
// each element but the first. An empty list gives "[]".
std::string entries(std::initializer_list<std::string> list) {
  std::string json = "[";
  for (const std::string& e : list) json += (json.size() > 1 ? "," : "") + e;
  return json + "]";
}

// Tests may call unpackArchive() several times: `made` grows with each call, so no archive or
// output folder meets the leftovers of an earlier one.
class ReleaseUnpackTest : public ::testing::Test {
 protected:
  // Builds the archive from `json` and unpacks it into a fresh folder.
  Error unpackArchive(const std::string& json, const std::string& entry = "bin/Game.exe") {
    // The counter is raised here and reused for the folder below, so a1.zip goes with out1.
    const std::string archive = dir.sub("a" + std::to_string(++made) + ".zip");
    test::makeZip(archive, json);
    dest = dir.sub("out" + std::to_string(made));
    ::mkdir(dest.c_str(), 0700);
    return unpack(archive, dest, entry);
  }

  test::ScopedTempDir dir;
  std::string dest;
  int made = 0;
};

TEST_F(ReleaseUnpackTest, ExtractsRegularFilesPrivatelyAndSkipsDirectories) {
  // `attr` holds the external attributes, with the Unix mode in the upper 16 bits, hence the
  // shifts. "typeless" has permission bits but no file type bits and must still come out as a
  // regular file.
  Error error = unpackArchive(entries({
      zipEntry("bin/"),
      zipEntry("empty/"),
      zipEntry("bin/Game.exe", "\"data\":\"MZ game\",\"attr\":" + std::to_string(0100755u << 16)),
      zipEntry("data/deep/level.pak", "\"data\":\"level\",\"method\":\"deflated\""),
      zipEntry("readme.txt", "\"data\":\"hi\",\"system\":0"),
      zipEntry("typeless", "\"data\":\"t\",\"attr\":" + std::to_string(0644u << 16)),
  }));
  ASSERT_TRUE(error.ok()) << error.text();
  EXPECT_EQ(test::readTestFile(dest + "/bin/Game.exe"), "MZ game");
  EXPECT_EQ(test::readTestFile(dest + "/data/deep/level.pak"), "level");
  EXPECT_EQ(test::readTestFile(dest + "/readme.txt"), "hi");
  EXPECT_EQ(test::readTestFile(dest + "/typeless"), "t");
  // The archive records 0755 for this file, so 0600 shows that stored permissions are not carried
  // over.
  EXPECT_EQ(modeOf(dest + "/bin/Game.exe"), S_IFREG | 0600);
  // No entry names this folder; it is made as a parent of level.pak, with access for the owner
  // alone.
  EXPECT_EQ(modeOf(dest + "/data/deep"), S_IFDIR | 0700);
  EXPECT_FALSE(test::pathExists(dest + "/empty"));  // directory entries make no folder
}

TEST_F(ReleaseUnpackTest, EntryKindFollowsTheMakersAttributes) {
  const std::string dosDirectory = "\"attr\":16";
  // 16 is the MS-DOS directory bit. The name "bin" has no trailing slash, so the attribute alone
  // marks it as a directory. Were it unpacked as a file, bin/Game.exe could not be created beneath
  // it.
  for (int maker : {0, 10, 11, 14}) {
    EXPECT_TRUE(unpackArchive(entries({zipEntry("bin", "\"system\":" + std::to_string(maker) +
                                                           "," + dosDirectory),
                                       zipEntry("bin/Game.exe")}))
                    .ok())
        << maker;
  }
  // Without a "system" member the Unix mode counts: 040755 has the directory type, so "bin" again
  // leaves room for the folder.
  EXPECT_TRUE(unpackArchive(entries({zipEntry("bin", "\"attr\":" + std::to_string(040755u << 16)),
                                     zipEntry("bin/Game.exe")}))
                  .ok());
  // A maker that records no Unix mode or directory bit gives regular files only, whatever the
  // attributes hold.
  const std::string linkBits = "\"attr\":" + std::to_string(0120777u << 16);
  EXPECT_TRUE(unpackArchive(entries({zipEntry("link", "\"system\":0," + linkBits),
                                     zipEntry("other", "\"system\":7," + linkBits),
                                     zipEntry("bin/Game.exe")}))
                  .ok());
  // For maker 7 the value 16 means nothing, so "bin" becomes a regular file and the folder needed
  // by the second entry collides with it.
  Error error = unpackArchive(
      entries({zipEntry("bin", "\"system\":7," + dosDirectory), zipEntry("bin/Game.exe")}));
  EXPECT_EQ(error.text(), "mkdir " + dest + "/bin: Not a directory");
}

TEST_F(ReleaseUnpackTest, RefusesUnsafeNamesAndLinks) {
  // The sound executable comes first, so a refusal must come from the second name and not from a
  // missing executable. "a\\\\x" passes through C++ and then JSON, which leaves one backslash in
  // the stored name.
  for (const std::string& name :
       {"../x", "/x", "a\\\\x", "x:", "a//b", "a/./b", "a/../../b", "x.", "/", "//"}) {
    EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe"), zipEntry(name)})).text(), kBadPath)
        << name;
  }
  const std::string linkBits = "\"attr\":" + std::to_string(0120777u << 16);
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe"), zipEntry("link", linkBits)})).text(),
            kBadPath);
  // A trailing slash does not turn a link into a directory entry that could be skipped; the link
  // type still decides.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe"), zipEntry("link/", linkBits)})).text(),
            kBadPath);
  // Maker 19 is judged by its Unix mode too, unlike makers 0 and 7, with which the same bits pass
  // as a regular file.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe"),
                                   zipEntry("link", "\"system\":19," + linkBits)}))
                .text(),
            kBadPath);

  // A symbolic link as Info-ZIP stores it.
  const std::string tree = dir.sub("tree");
  test::writeTestFile(tree + "/bin/Game.exe", "MZ");
  ASSERT_EQ(::symlink("/etc/passwd", (tree + "/bin/passwd").c_str()), 0);
  const std::string archive = dir.sub("linked.zip");
  // The -y option stores the link itself; without it zip would follow the link and store the
  // target's contents as a regular file.
  test::runShell("cd '" + tree + "' && zip -q -y '" + archive + "' bin/Game.exe bin/passwd");
  test::ScopedTempDir out;
  EXPECT_EQ(unpack(archive, out.path(), "bin/Game.exe").text(), kBadPath);
}

// Names are checked as stored, before any conversion, and read by the format's rule: UTF-8
// where the entry says so, else code page 437.
TEST_F(ReleaseUnpackTest, ReadsNamesAsStored) {
  // The first two names contain a NUL byte, so they are built with an explicit length; a plain
  // literal would end at the NUL. Byte 0x82 is é in code page 437, while the bytes c3 a9 without
  // the UTF-8 mark read as two separate characters, U+251C and U+2310.
  const struct {
    std::string written;  // the name the archive is made with
    std::string stored;   // the bytes then put in its place
    std::string unpacked;  // "" when the name is refused
  } cases[] = {
      {"data/aXb", std::string("data/a\0b", 8), ""},
      {"data/X", std::string("data/\0", 6), ""},
      {"data/cafX", "data/caf\x82", "data/caf\u00e9"},
      {"data/cafXY", "data/caf\xc3\xa9", "data/caf\u251c\u2310"},
      {"data/caf\u00e9", "data/caf\u00e9", "data/caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const std::string archive = dir.sub("named" + std::to_string(++made) + ".zip");
    test::makeZip(archive, entries({zipEntry("bin/Game.exe"), zipEntry(c.written)}));
    // Each replacement is as long as the name it replaces ("data/cafXY" and its stored form are
    // both 10 bytes), so the lengths and offsets recorded in the archive still hold.
    if (c.stored != c.written) test::replaceBytes(archive, c.written, c.stored);
    test::ScopedTempDir out;
    Error unpacked = unpack(archive, out.path(), "bin/Game.exe");
    if (c.unpacked.empty()) {
      EXPECT_EQ(unpacked.text(), kBadPath);
      // The refused name must not leave even its parent folder behind, though the executable
      // listed before it was acceptable.
      EXPECT_FALSE(test::pathExists(out.sub("data")));
    } else {
      EXPECT_EQ(unpacked.text(), "");
      EXPECT_TRUE(test::pathExists(out.sub(c.unpacked)));
    }
  }
}

TEST_F(ReleaseUnpackTest, RefusesSpecialFiles) {
  // The types are FIFO, character device, block device and socket, followed by a value that Linux
  // assigns to no file type. They get the kind error, whereas links get the path error.
  for (unsigned kind : {0010000u, 0020000u, 0060000u, 0140000u, 0030000u}) {
    EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe"),
                                     zipEntry("node", "\"attr\":" + std::to_string((kind | 0644) << 16))}))
                  .text(),
              kBadKind)
        << std::oct << kind;
  }
}

TEST_F(ReleaseUnpackTest, DeclaredSizesCountAgainstSixteenGibibytes) {
  // 16 * 2^30 bytes. A claimed size needs no matching data, so the limit can be tried without a
  // huge archive.
  const int64_t budget = 17179869184;
  auto claiming = [](int64_t size) { return "\"claim\":" + std::to_string(size); };
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", claiming(budget + 1))})).text(),
            kBadKind);
  // Exactly the budget passes the size rule; the empty data then falls short of it.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", claiming(budget))})).text(),
            "Ошибка распаковки");
  // What earlier files took is no longer available.
  const std::string kilobyte = "\"data\":\"" + std::string(1000, 'k') + "\"";
  // The first file takes 1000 bytes, which leaves budget - 1000; claiming budget - 999 is
  // therefore one byte too many.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", kilobyte),
                                   zipEntry("big", claiming(budget - 999))}))
                .text(),
            kBadKind);
}

TEST_F(ReleaseUnpackTest, EntryExecutableMustBeARegularFileOfExactlyThatName) {
  // The first name is a directory entry and the second makes a folder called Game.exe on disk, so
  // a check that the path merely exists would wrongly be satisfied.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe/"), zipEntry("bin/Game.exe/x")})).text(),
            kNoEntry);
  // The name is compared with its case, and the next line shows that the folder part counts as
  // well.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/game.EXE")})).text(), kNoEntry);
  EXPECT_EQ(unpackArchive(entries({zipEntry("Game.exe")})).text(), kNoEntry);
  // An empty archive is not a success: the executable is missing from it.
  EXPECT_EQ(unpackArchive("[]").text(), kNoEntry);
  EXPECT_TRUE(unpackArchive(entries({zipEntry("bin/Игра.exe")}), "bin/Игра.exe").ok());
}

TEST_F(ReleaseUnpackTest, LengthsMustMatchWhatTheArchiveDeclares) {
  const std::string data = "\"data\":\"" + std::string(1000, 'z') + "\"";
  // Stored data shorter than declared is caught by the reader itself at its end; longer data
  // is not read to its end, so the length tells.
  for (const auto& [declared, text] : {std::pair{999, "Ошибка распаковки"},
                                       std::pair{1001, "Zip archive inconsistent"}}) {
    EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", data + ",\"declare\":" +
                                                                  std::to_string(declared))}))
                  .text(),
              text)
        << declared;
  }
  // Compressed data is inflated to its real length, which then differs from the declared one.
  for (int declared : {10, 5000}) {
    EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", data +
                                                                  ",\"method\":\"deflated\","
                                                                  "\"declare\":" +
                                                                  std::to_string(declared))}))
                  .text(),
              "Ошибка распаковки")
        << declared;
  }
  // The declared length is right here, so the checksum is what exposes the changed data.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", data + ",\"damage\":true")})).text(),
            "CRC error");
  // 64 MiB of zeros pack into a few dozen KiB; what the entry declares bounds what is written.
  EXPECT_EQ(unpackArchive(entries({zipEntry("bin/Game.exe", "\"zeros\":67108864,"
                                                            "\"method\":\"deflated\","
                                                            "\"declare\":10")}))
                .text(),
            "Ошибка распаковки");
  struct stat status;
  // The output file is still there after the failure, which lets its size be measured.
  ASSERT_EQ(::stat((dest + "/bin/Game.exe").c_str(), &status), 0);
  // Ten bytes are declared; one more is allowed, enough to notice that the data runs on. Inflating
  // everything before comparing lengths would leave 64 MiB here.
  EXPECT_LE(status.st_size, 11);
}

TEST_F(ReleaseUnpackTest, NameTwiceFailsWhenTheSecondIsCreated) {
  // Creating a file must fail if it already exists, so a repeated name cannot replace what an
  // earlier entry wrote.
  Error error = unpackArchive(entries({zipEntry("bin/Game.exe"), zipEntry("bin/Game.exe")}));
  EXPECT_EQ(error.text(), "open " + dest + "/bin/Game.exe: File exists");
}

TEST_F(ReleaseUnpackTest, ArchiveThatIsNoZipGivesTheReadersText) {
  const std::string archive = dir.sub("broken.zip");
  test::writeTestFile(archive, "this is no archive at all");
  EXPECT_EQ(unpack(archive, dir.path(), "bin/Game.exe").text(), "Not a zip archive");
  EXPECT_EQ(unpack(dir.sub("missing.zip"), dir.path(), "bin/Game.exe").text(), "No such file");
}

TEST_F(ReleaseUnpackTest, AtMostOneHundredThousandEntries) {
  // Directory entries count but create nothing, which keeps this quick.
  EXPECT_TRUE(unpackArchive(entries({zipEntry("d{}/", "\"repeat\":99999"),
                                     zipEntry("bin/Game.exe")}))
                  .ok());
  // One entry over the limit: 100000 directories and a file, against 99999 and a file in the
  // accepted archive above.
  EXPECT_EQ(unpackArchive(entries({zipEntry("d{}/", "\"repeat\":100000"),
                                   zipEntry("bin/Game.exe")}))
                .text(),
            "Слишком много файлов");
}

}  // namespace
}  // namespace talmor
