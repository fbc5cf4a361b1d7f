/*
 * Feeds hand-made archives to unpackApp and checks the files, modes and error texts that result.
 * Most tests build a TestZip, write it to the fixture's temporary folder and unpack it into that
 * same folder; some patch the archive's bytes in between, to get content a zip writer would not
 * produce. The cases cover modes, entry types by maker system, names, the total size budget,
 * declared sizes and unreadable archives. Errors are compared by their full text, and an empty
 * text means success.
 */
#include "update/app_unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/test_zip.h"

namespace talmor {
namespace {

using test::ScopedTempDir;
using test::TestZip;

// The refusals are told apart by these texts: the first is for an entry's name, the second for its
// type or for exceeding the size budget, the third for data that does not match the declared size.
constexpr char kBadPath[] = "Некорректный путь в обновлении";
constexpr char kBadFile[] = "Некорректный файл в обновлении";
constexpr char kUnpackFailed[] = "Ошибка распаковки обновления";
// The 64-bit type keeps products such as 200 * kMiB in 64-bit arithmetic.
constexpr uint64_t kMiB = 1024 * 1024;

// lstat does not follow links, so a link left by the unpacker would show as one. A missing path
// gives 0, which equals none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// The package and the unpacked bundle share one temporary folder, so package.zip lies beside
// Talmor.app. dir_ is declared before previousUmask_, so the folder is made before the umask
// changes.
class AppUnpackerTest : public testing::Test {
 protected:
  // A restrictive umask must not change the modes the package's files get.
  AppUnpackerTest() : previousUmask_(::umask(077)) {}
  // The umask belongs to the whole process, so leaving 077 behind would affect the tests that run
  // later.
  ~AppUnpackerTest() override { ::umask(previousUmask_); }

  Error unpack(const TestZip& zip) {
    zip.write(package());
    return unpackApp(package(), out());
  }
  std::string package() const { return dir_.sub("package.zip"); }
  std::string out() const { return dir_.path(); }
  std::string at(const std::string& name) const { return dir_.sub(name); }

  ScopedTempDir dir_;
  mode_t previousUmask_;
};

TEST_F(AppUnpackerTest, UnpacksTheBundleWithItsOwnModes) {
  TestZip zip;
  // Only the execute bits matter for a file: 0700 and even 0601 become 0755, while 0600 becomes
  // 0644. The setuid and sticky bits are dropped, and an entry without type bits counts as a
  // regular file. Contents has no entry of its own, so the unpacker must create it.
  zip.folder("Talmor.app/", 040700)
      .file("Talmor.app/Contents/MacOS/Talmor", "exe", 0100700)
      .file("Talmor.app/Contents/Resources/setuid", "s", 0104755)
      .file("Talmor.app/Contents/Resources/others-only", "o", 0100601)
      .file("Talmor.app/Contents/Resources/private", "p", 0100600)
      .file("Talmor.app/Contents/Resources/untyped", "u", 0000755)
      .folder("Talmor.app/Contents/Frameworks/", 041777);
  ASSERT_EQ(unpack(zip).text(), "");

  // Under umask 077, a folder merely created with 0755 would end up as 0700, so the modes must be
  // set in a way the umask does not touch.
  EXPECT_EQ(modeOf(at("Talmor.app")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents")), S_IFDIR | 0755u);  // made as a parent
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/Frameworks")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/MacOS/Talmor")), S_IFREG | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/Resources/setuid")), S_IFREG | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/Resources/others-only")), S_IFREG | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/Resources/private")), S_IFREG | 0644u);
  EXPECT_EQ(modeOf(at("Talmor.app/Contents/Resources/untyped")), S_IFREG | 0755u);
  EXPECT_EQ(test::readTestFile(at("Talmor.app/Contents/MacOS/Talmor")), "exe");
}

TEST_F(AppUnpackerTest, TypesFollowTheMakerSystem) {
  TestZip zip;
  // MS-DOS: the folder attribute makes a folder without a trailing "/"; files never execute.
  zip.file("Talmor.app/dos-folder", "").attributes(TestZip::kMsDos, 0x10)
      .file("Talmor.app/dos-file", "d").attributes(TestZip::kMsDos, (0100755u << 16) | 0x20)
      // Windows NTFS and VFAT makers read the same way.
      .file("Talmor.app/ntfs-folder", "").attributes(10, 0x10)
      .file("Talmor.app/vfat-folder", "").attributes(14, 0x10)
      // macOS makers carry the Unix mode like Unix ones.
      .file("Talmor.app/mac-file", "m").attributes(19, 0100755u << 16)
      // Another maker: no type or permission bits at all; only "/" makes a folder.
      .file("Talmor.app/amiga-file", "a").attributes(TestZip::kAmiga, (040755u << 16) | 0x10)
      .file("Talmor.app/amiga-folder/", "").attributes(TestZip::kAmiga, 0);
  ASSERT_EQ(unpack(zip).text(), "");

  EXPECT_EQ(modeOf(at("Talmor.app/dos-folder")), S_IFDIR | 0755u);
  // The upper half of this entry's attributes holds 0100755, but for an MS-DOS maker it is
  // ignored, so the execute bits have no effect.
  EXPECT_EQ(modeOf(at("Talmor.app/dos-file")), S_IFREG | 0644u);
  EXPECT_EQ(modeOf(at("Talmor.app/ntfs-folder")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/vfat-folder")), S_IFDIR | 0755u);
  EXPECT_EQ(modeOf(at("Talmor.app/mac-file")), S_IFREG | 0755u);
  // Both halves of the attributes call this entry a folder. For this maker neither counts, and the
  // name has no trailing "/", so it becomes a plain file.
  EXPECT_EQ(modeOf(at("Talmor.app/amiga-file")), S_IFREG | 0644u);
  EXPECT_EQ(modeOf(at("Talmor.app/amiga-folder")), S_IFDIR | 0755u);
}

TEST_F(AppUnpackerTest, RefusesNamesOutsideTheBundle) {
  // The list holds near misses of the prefix "Talmor.app/" (longer names, other case, a leading
  // "/" or "./") and names that start correctly but contain "..", ".", an empty part or a
  // backslash.
  for (const char* name :
       {"readme.txt", "Talmor.app2/x", "Talmor.appx", "talmor.app/x", "/Talmor.app/x",
        "./Talmor.app/x", "Talmor.app/../x", "Talmor.app/./x", "Talmor.app//x",
        "Talmor.app/a\\b", "Talmor.app/x//", "Other.app/Contents/MacOS/Talmor"}) {
    SCOPED_TRACE(name);
    TestZip zip;
    // The valid folder entry comes first, so the error can only be due to the second name.
    zip.folder("Talmor.app/").file(name, "x");
    EXPECT_EQ(unpack(zip).text(), kBadPath);
    // "Talmor.app/../x" would land exactly here, beside the bundle.
    EXPECT_FALSE(test::pathExists(at("x")));
  }
}

// Names are checked as stored, before any conversion, and read by the format's rule: UTF-8
// where the entry says so, else code page 437.
TEST_F(AppUnpackerTest, ReadsNamesAsStored) {
  // The explicit lengths 14 and 21 keep the zero bytes, at which a plain C string would end. In
  // code page 437 the byte 0x82 is é, while the pair c3 a9, which is é in UTF-8, reads as two
  // separate characters.
  const struct {
    std::string written;  // the name the archive is made with
    std::string stored;   // the bytes then put in its place
    std::string unpacked;  // "" when the name is refused
  } cases[] = {
      {"Talmor.app/aXb", std::string("Talmor.app/a\0b", 14), ""},
      {"Talmor.app/Contents/X", std::string("Talmor.app/Contents/\0", 21), ""},
      {"Talmor.app/cafX", "Talmor.app/caf\x82", "Talmor.app/caf\u00e9"},
      {"Talmor.app/cafXY", "Talmor.app/caf\xc3\xa9", "Talmor.app/caf\u251c\u2310"},
      {"Talmor.app/caf\u00e9", "Talmor.app/caf\u00e9", "Talmor.app/caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    TestZip zip;
    zip.folder("Talmor.app/").file(c.written, "x");
    zip.write(package());
    // Written and stored names have equal length in the patched rows, so no length or offset in
    // the archive has to change. The last row is left alone and keeps its UTF-8 mark.
    if (c.stored != c.written) test::replaceBytes(package(), c.written, c.stored);
    test::ScopedTempDir out;
    Error unpacked = unpackApp(package(), out.path());
    if (c.unpacked.empty()) {
      EXPECT_EQ(unpacked.text(), kBadPath);
      // A refused name must leave nothing in the bundle, not even a file under a shortened name
      // such as "a".
      EXPECT_EQ(test::listFolder(out.sub("Talmor.app")), std::vector<std::string>{});
    } else {
      EXPECT_EQ(unpacked.text(), "");
      EXPECT_EQ(test::readTestFile(out.sub(c.unpacked)), "x");
    }
  }
}

TEST_F(AppUnpackerTest, RefusesEverythingButFilesAndFolders) {
  const struct {
    const char* what;
    uint32_t mode;
  } cases[] = {
      {"symbolic link", 0120777}, {"named pipe", 0010644}, {"character device", 0020644},
      {"block device", 0060644},  {"socket", 0140755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestZip zip;
    // The type bits in the mode alone make the entry special. For the link, the data "A" would be
    // its target.
    zip.folder("Talmor.app/").file("Talmor.app/Contents/Frameworks/Current", "A", c.mode);
    EXPECT_EQ(unpack(zip).text(), kBadFile);
    EXPECT_FALSE(test::pathExists(at("Talmor.app/Contents/Frameworks/Current")));
  }
}

TEST_F(AppUnpackerTest, RefusesASymbolicLinkMadeByInfoZip) {
  const std::string tree = at("tree");
  test::writeTestFile(tree + "/Talmor.app/Contents/MacOS/Talmor", "exe", 0755);
  ASSERT_EQ(::symlink("MacOS/Talmor", (tree + "/Talmor.app/Contents/Link").c_str()), 0);
  // The option -y stores the link itself; without it zip would store the file it points to. The cd
  // makes the entry names start at Talmor.app.
  const std::string command =
      "cd '" + tree + "' && zip -qry '" + package() + "' Talmor.app";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(unpackApp(package(), out()).text(), kBadFile);
}

TEST_F(AppUnpackerTest, ASecondCopyOfANameFailsWithTheSystemsError) {
  // libzip writes no duplicate names, so the second name is patched into place afterwards.
  TestZip zip;
  // The names differ only in their last letter, so changing one byte makes them equal without
  // moving anything else.
  zip.file("Talmor.app/Contents/Info.plist", "first").file("Talmor.app/Contents/Info.plisX",
                                                           "second");
  zip.write(package());
  std::string bytes = test::readTestFile(package());
  // The search restarts at the same position, but the patched text no longer matches, so the loop
  // moves on and ends. It has to reach the name in both the local header and the central
  // directory.
  for (size_t at = 0; (at = bytes.find("Info.plisX", at)) != std::string::npos;) {
    bytes[at + 9] = 't';
  }
  test::writeTestFile(package(), bytes);

  // An existing file is never overwritten: opening the second copy fails, and the first one's
  // content stays.
  EXPECT_EQ(unpackApp(package(), out()).text(),
            "open " + at("Talmor.app/Contents/Info.plist") + ": File exists");
  EXPECT_EQ(test::readTestFile(at("Talmor.app/Contents/Info.plist")), "first");
}

TEST_F(AppUnpackerTest, TheBudgetCoversDeclaredAndDeliveredBytes) {
  TestZip zip;
  // Together 300 MiB, more than the 256 MiB that the next test shows to fit. The second entry must
  // be refused before its file is created.
  zip.zeros("Talmor.app/first", 200 * kMiB).zeros("Talmor.app/second", 100 * kMiB);
  EXPECT_EQ(unpack(zip).text(), kBadFile);
  EXPECT_FALSE(test::pathExists(at("Talmor.app/second")));
}

TEST_F(AppUnpackerTest, AWholeBudgetFits) {
  TestZip zip;
  // 255 + 1 MiB uses up the budget exactly, and the empty file after it still fits with nothing
  // left.
  zip.zeros("Talmor.app/first", 255 * kMiB).zeros("Talmor.app/second", kMiB).file(
      "Talmor.app/empty", "");
  EXPECT_EQ(unpack(zip).text(), "");
}

// Rewrites the uncompressed size of every entry in both the local headers and the central
// directory, so the archive declares `declared` bytes for data that holds others.
void patchDeclaredSize(const std::string& path, uint32_t declared) {
  std::string bytes = test::readTestFile(path);
  // Zip fields are little-endian: 50000 is 0xC350 and is written as 50 C3 00 00.
  const auto put = [&bytes](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // The uncompressed size lies 22 bytes into a local header and 24 into a central directory
  // record. The signatures are searched for in the whole file, so entry data must not contain
  // them.
  for (size_t at = 0; (at = bytes.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    put(at + 22, declared);
  }
  for (size_t at = 0; (at = bytes.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    put(at + 24, declared);
  }
  test::writeTestFile(path, bytes);
}

TEST_F(AppUnpackerTest, AnEntryMustDeliverExactlyItsDeclaredSize) {
  // 64 MiB of zeros pack into a few dozen KiB; what the entry declares bounds what is written.
  for (uint32_t declared : {5u, 50000u}) {
    SCOPED_TRACE(declared);
    TestZip zip;
    zip.zeros("Talmor.app/Contents/Info.plist", 64 * kMiB);
    zip.write(package());
    patchDeclaredSize(package(), declared);
    // The destination does not exist yet; the unpacker creates it. Each size gets its own folder,
    // so no file from the previous round is in the way.
    const std::string destination = at(std::to_string(declared));
    Error unpacked = unpackApp(package(), destination);
    EXPECT_EQ(unpacked.text(), kUnpackFailed);
    // At most one byte beyond the declared size may reach the disk, so 6 or 50001 bytes and not 64
    // MiB. file_size throws for a missing file, so the partial file has to be there.
    EXPECT_LE(std::filesystem::file_size(destination + "/Talmor.app/Contents/Info.plist"),
              declared + 1u);
    std::filesystem::remove_all(destination);
  }
  // Data shorter than declared is no better.
  TestZip zip;
  zip.zeros("Talmor.app/Contents/Info.plist", 1000);
  zip.write(package());
  // The opposite case: 1000 bytes arrive where 50000 are declared, and the early end must count as
  // a failure.
  patchDeclaredSize(package(), 50000);
  EXPECT_EQ(unpackApp(package(), at("short")).text(), kUnpackFailed);
}

TEST_F(AppUnpackerTest, AnUnreadableArchiveGivesTheReadersText) {
  test::writeTestFile(package(), "not a zip archive at all");
  // The part after the path is libzip's own wording, so it tells a damaged archive from a missing
  // one.
  EXPECT_EQ(unpackApp(package(), out()).text(), "zip " + package() + ": Not a zip archive");
  EXPECT_EQ(unpackApp(at("missing.zip"), out()).text(),
            "zip " + at("missing.zip") + ": No such file");
}

}  // namespace
}  // namespace talmor
