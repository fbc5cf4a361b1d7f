/*
 * Signs copies of small Mach-O fixtures and then parses the result with its own byte readers, so
 * the signer's layout is not judged by the signer's code. directoryOf walks from the file header
 * to the signature and its CodeDirectory, and the tests recompute the hashes that its slots should
 * hold. Other tests check that signing is repeatable, that a changed input moves only its own
 * slot, and that a refused file keeps its bytes.
 */
#include "codesign/macho_signer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/macho_commands.h"
#include "client/macho_file.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"

namespace talmor {
namespace {

// The header and load commands of these files are little-endian. Bytes are read as unsigned, since
// a signed char of 0x80 or more would spread its sign over the higher bits.
uint32_t little32(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The structures inside the signature are big-endian, unlike the load commands that lead to them,
// so the two readers must not be swapped.
uint32_t big32(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The CodeDirectory of a signed file, read independently of the signer: where it starts in the
// file and the fields the tests look at.
struct Directory {
  size_t at = 0;
  uint32_t flags = 0, hashOffset = 0, specialSlots = 0, codeSlots = 0, codeLimit = 0;
  std::string identifier;
  std::string slot(int n, const std::string& file) const {  // n < 0: a special slot
    // Hashes are 32 bytes each and hashOffset points at page 0, with the special slots stored
    // backwards before it. Slot -1 thus starts 32 bytes before hashOffset. The negative product
    // wraps when converted to size_t, and the unsigned sum still comes out right.
    return file.substr(at + hashOffset + 32 * n, 32);
  }
};

Directory directoryOf(const std::string& file) {
  Directory directory;
  // The 64-bit header takes 32 bytes and holds the number of commands at offset 16. Each command
  // has its own size at offset 4, which carries the loop to the next one.
  size_t command = 32;
  for (uint32_t i = 0; i < little32(file, 16); ++i, command += little32(file, command + 4)) {
    // 0x1D is LC_CODE_SIGNATURE, and its field at offset 8 is where the signature starts in the
    // file.
    if (little32(file, command) != 0x1D) continue;
    const size_t blob = little32(file, command + 8);
    EXPECT_EQ(big32(file, blob), 0xFADE0CC0u);
    EXPECT_EQ(big32(file, blob + 12), 0u);  // the first index entry: the CodeDirectory
    directory.at = blob + big32(file, blob + 16);
  }
  const size_t at = directory.at;
  // Without a signature command the offset is still 0, and this expectation fails on the file's
  // own header.
  EXPECT_EQ(big32(file, at), 0xFADE0C02u);
  directory.flags = big32(file, at + 12);
  directory.hashOffset = big32(file, at + 16);
  directory.specialSlots = big32(file, at + 24);
  directory.codeSlots = big32(file, at + 28);
  directory.codeLimit = big32(file, at + 32);
  // The identifier ends with a zero byte, so assigning from a C string stops at the right place.
  directory.identifier = file.c_str() + at + big32(file, at + 20);
  return directory;
}

Sha256Digest digestOf(const std::string& text) { return sha256Of(text); }

// The digest as 32 raw bytes, the form in which slots are stored.
std::string rawDigest(const std::string& text) {
  const Sha256Digest digest = sha256Of(text);
  return std::string(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size());
}

class MachoSignerTest : public testing::Test {
 protected:
  std::string copyOf(const std::string& fixture) {
    const std::string path = dir_.sub("Talmor");
    // The copy keeps the fixture's permissions, which a later check compares after signing.
    std::filesystem::copy_file(fixture, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  test::ScopedTempDir dir_;
};

TEST_F(MachoSignerTest, SignsEveryPageForTheIdentifierAndTwiceGivesTheSameBytes) {
  const std::string path = copyOf(test::arm64Fixture());
  const SealedParts parts{"invalid.talmor.launcher", digestOf("info"), digestOf("resources")};
  ASSERT_EQ(signMachoExecutable(path, parts, dir_.path()), Error::none());
  const std::string once = test::readTestFile(path);
  const Directory directory = directoryOf(once);
  EXPECT_EQ(directory.identifier, "invalid.talmor.launcher");
  EXPECT_EQ(directory.flags, 0x2u);  // ad hoc, no longer linker-signed
  EXPECT_EQ(directory.specialSlots, 3u);
  // The CodeDirectory starts 36 bytes into the signature: a 12-byte header and three index entries
  // of 8 bytes each. Hashing stops where the signature begins, because it cannot contain its own
  // hash.
  EXPECT_EQ(directory.codeLimit, directory.at - 36);  // the signature's offset
  // Rounds up so that a partial last page has a slot: a limit of 8193 gives 12288 / 4096 = 3.
  ASSERT_EQ(directory.codeSlots, (directory.codeLimit + 4095) / 4096);
  for (uint32_t n = 0; n < directory.codeSlots; ++n) {
    // The last page is hashed at its real length, without padding up to 4096.
    const std::string page =
        once.substr(4096 * n, std::min<size_t>(4096, directory.codeLimit - 4096 * n));
    EXPECT_EQ(directory.slot(n, once), rawDigest(page)) << "page " << n;
  }
  EXPECT_EQ(directory.slot(-1, once), rawDigest("info"));
  EXPECT_EQ(directory.slot(-3, once), rawDigest("resources"));

  // The file still reads as it did, and signing it again changes nothing.
  Result<MachoCommands> commands = readMachoCommands(path);
  ASSERT_TRUE(commands.ok()) << commands.error().text();
  EXPECT_TRUE(commands.value().codeSignature);
  EXPECT_EQ(machoCpuType(path).value(), kCpuTypeArm64);
  ASSERT_EQ(signMachoExecutable(path, parts, dir_.path()), Error::none());
  EXPECT_EQ(test::readTestFile(path), once);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::status(test::arm64Fixture()).permissions());
}

TEST_F(MachoSignerTest, AnotherInfoPlistChangesSlotOneAndNothingElse) {
  const std::string path = copyOf(test::arm64Fixture());
  ASSERT_EQ(signMachoExecutable(path, {"id", digestOf("a"), digestOf("r")}, dir_.path()),
            Error::none());
  const std::string first = test::readTestFile(path);
  ASSERT_EQ(signMachoExecutable(path, {"id", digestOf("b"), digestOf("r")}, dir_.path()),
            Error::none());
  const std::string second = test::readTestFile(path);
  ASSERT_EQ(first.size(), second.size());
  const Directory directory = directoryOf(second);
  // The start of slot -1, the only 32 bytes allowed to differ. Page hashes stay equal because the
  // pages end before the signature.
  const size_t slot = directory.at + directory.hashOffset - 32;
  EXPECT_EQ(first.substr(0, slot), second.substr(0, slot));
  EXPECT_EQ(first.substr(slot + 32), second.substr(slot + 32));
  EXPECT_EQ(directory.slot(-1, second), rawDigest("b"));
}

TEST_F(MachoSignerTest, RefusesFilesItCannotSign) {
  const std::string arm64 = test::readTestFile(test::arm64Fixture());
  // Cutting the file to 40 bytes keeps the 32-byte header but only 8 bytes of the commands it
  // announces.
  const struct {
    std::string bytes;
    std::string error;  // after "<path>: "
  } cases[] = {
      {test::readTestFile(test::x86_64Fixture()),
       "нет LC_CODE_SIGNATURE, места для подписи компоновщик не оставил"},
      {test::readTestFile(test::universalFixture()), "не 64-битный Mach-O файл"},
      {arm64.substr(0, 40), "повреждённый Mach-O файл (команды выходят за конец файла)"},
      // Bytes after the signature: growing it would overwrite them.
      {arm64 + "tail", "подпись не в конце __LINKEDIT и файла, такой файл не подписать"},
  };
  const std::string path = dir_.sub("Talmor");
  for (const auto& c : cases) {
    test::writeTestFile(path, c.bytes, 0755);
    EXPECT_EQ(signMachoExecutable(path, {"id", {}, {}}, dir_.path()).text(), path + ": " + c.error);
    EXPECT_EQ(test::readTestFile(path), c.bytes);
    // A refusal must also leave no temporary file in the folder given to the signer.
    EXPECT_EQ(test::listFolder(dir_.path()), std::vector<std::string>{"Talmor"});
  }
}

}  // namespace
}  // namespace talmor
