/*
 * Checks how machoCpuType() reads the CPU type and which of its errors a bad file gets. Image
 * builds headers and load commands byte by byte, in either word size and byte order, and lets a
 * test make the counts disagree with the commands. The damaged cases change one such image at a
 * time, so the expected text shows which check caught it.
 */
#include "client/macho_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir.h"

namespace talmor {
namespace {

const std::string kFixtures = TALMOR_MACHO_FIXTURES;

TEST(MachoFileTest, RealFilesMadeByTheLinker) {
  EXPECT_EQ(machoCpuType(kFixtures + "/main-arm64").value(), kCpuTypeArm64);
  EXPECT_EQ(machoCpuType(kFixtures + "/main-x86_64").value(), kCpuTypeX86_64);
  EXPECT_EQ(machoCpuType(kFixtures + "/object-i386.o").value(), 7u);  // 32-bit header
  EXPECT_EQ(machoCpuType(kFixtures + "/main-universal").error().text(),
            kFixtures + "/main-universal: not a single-architecture Mach-O file");
}

// A hand-made Mach-O header followed by load commands of the given sizes; the counts left
// unset agree with the commands.
struct Image {
  bool is64 = true;
  bool bigEndian = false;
  uint32_t cpuType = kCpuTypeArm64;
  // The sizes are multiples of 8, as 64-bit commands require, and add up to 112. With the 32-byte
  // header the default image is 144 bytes long.
  std::vector<uint32_t> commandSizes = {72, 24, 16};
  std::optional<uint32_t> commandCount;
  std::optional<uint32_t> commandsSize;
  size_t cutTo = SIZE_MAX;

  std::string bytes() const {
    std::string out;
    auto put = [&](uint32_t value) {
      for (int i = 0; i < 4; ++i) {
        // The value 0x12 comes out as 00 00 00 12 in big-endian order, with shifts 24, 16, 8 and
        // 0, and as 12 00 00 00 in the other.
        int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((value >> shift) & 0xFF);
      }
    };
    uint32_t total = 0;
    for (uint32_t size : commandSizes) total += size;
    put(is64 ? 0xFEEDFACF : 0xFEEDFACE);
    put(cpuType);
    put(0);  // cpusubtype
    put(2);  // executable
    put(commandCount.value_or(static_cast<uint32_t>(commandSizes.size())));
    put(commandsSize.value_or(total));
    put(0);  // flags
    // The 64-bit header has one more reserved word: 32 bytes against 28.
    if (is64) put(0);
    for (uint32_t size : commandSizes) {
      put(0x19);
      put(size);
      // The 8 bytes of type and size are written even for a smaller size. Without the test, a size
      // of 0 would wrap around to a padding of nearly 4 GiB.
      out.append(size > 8 ? size - 8 : 0, '\0');
    }
    return out.substr(0, cutTo);
  }
};

TEST(MachoFileTest, HeadersOfEitherWordSizeAndByteOrder) {
  for (bool is64 : {true, false}) {
    for (bool bigEndian : {true, false}) {
      Image image;
      image.is64 = is64;
      image.bigEndian = bigEndian;
      // Read in the wrong byte order this would be 0x12000000, so a mix-up cannot pass unnoticed.
      image.cpuType = 0x12;
      if (!is64) image.commandSizes = {56, 12, 20};  // 32-bit commands align to 4 bytes
      test::ScopedTempDir temp;
      test::writeTestFile(temp.sub("Main"), image.bytes());
      Result<uint32_t> cpu = machoCpuType(temp.sub("Main"));
      ASSERT_TRUE(cpu.ok()) << is64 << bigEndian << ": " << cpu.error().text();
      EXPECT_EQ(cpu.value(), 0x12u);
    }
  }
}

TEST(MachoFileTest, DamagedHeadersAreRefused) {
  auto with = [](auto change) {
    Image image;
    change(image);
    return image.bytes();
  };
  const std::string valid = Image().bytes();
  // The checks build on one another. For 15 commands, at 8 bytes or more each, 120 bytes are
  // needed and sizeofcmds holds 112, so the count is refused; 14 would just fit.
  const struct {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"header cut short", valid.substr(0, 20), "header cut short"},
      {"load commands cut short", valid.substr(0, valid.size() - 4),
       "sizeofcmds runs past the end of the file"},
      {"sizeofcmds past the end", with([](Image& i) { i.commandsSize = 200; }),
       "sizeofcmds runs past the end of the file"},
      {"ncmds beyond sizeofcmds", with([](Image& i) { i.commandCount = 15; }),
       "more load commands than sizeofcmds holds"},
      {"one command more than fits", with([](Image& i) {
         // Four commands pass the count check, as 4 times 8 is 32. The first three fill the 112
         // bytes exactly, so the fourth starts at their end. Its bytes are in the file, 32 + 120 =
         // 152, so the limit that stops it is sizeofcmds.
         i.commandCount = 4;
         i.commandsSize = 112;
         i.commandSizes = {72, 24, 16, 8};
         i.cutTo = 32 + 120;
       }),
       "load commands run past sizeofcmds"},
      {"cmdsize zero", with([](Image& i) {
         // A walk that trusted a size of 0 would never move on to the next command.
         i.commandSizes = {72, 0, 24};
       }),
       "bad load command size"},
      {"cmdsize unaligned", with([](Image& i) {
         // 12 is large enough for a command but not a multiple of 8; the 32-bit images above use
         // the same size and pass.
         i.commandSizes = {72, 12, 20};
       }),
       "bad load command size"},
      {"cmdsize past sizeofcmds", with([](Image& i) {
         // After the first 72 of 96 bytes, 24 remain: room for the second command's head but not
         // for its 32 bytes.
         i.commandSizes = {72, 32};
         i.commandsSize = 96;
       }),
       "load commands run past sizeofcmds"},
  };
  for (const auto& c : cases) {
    test::ScopedTempDir temp;
    test::writeTestFile(temp.sub("Main"), c.bytes);
    EXPECT_EQ(machoCpuType(temp.sub("Main")).error().text(),
              temp.sub("Main") + ": damaged Mach-O file (" + c.why + ")")
        << c.name;
  }
}

TEST(MachoFileTest, OtherFilesAreNotSingleArchitectureMachO) {
  // The fat samples pass their length explicitly because a zero byte would end the literal early.
  // The first has a valid image after its header and is still refused, and the last is just 4
  // bytes long, so the leading word decides before any length check.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "#!/bin/sh\nexit 0\n"},
      {"fat", std::string("\xCA\xFE\xBA\xBE\0\0\0\x01", 8) + Image().bytes()},
      {"fat, other byte order", std::string("\xBE\xBA\xFE\xCA\x01\0\0\0", 8)},
      {"fat with 64-bit offsets", std::string("\xCA\xFE\xBA\xBF\0\0\0\x01", 8)},
      {"fat with 64-bit offsets, other byte order", std::string("\xBF\xBA\xFE\xCA", 4)},
  };
  for (const auto& c : cases) {
    test::ScopedTempDir temp;
    test::writeTestFile(temp.sub("Main"), c.bytes);
    EXPECT_EQ(machoCpuType(temp.sub("Main")).error().text(),
              temp.sub("Main") + ": not a single-architecture Mach-O file")
        << c.name;
  }
  test::ScopedTempDir temp;
  EXPECT_EQ(machoCpuType(temp.path()).error().text(),
            temp.path() + ": not a single-architecture Mach-O file");
  // A file that cannot be opened gives the system's error, so it is not mistaken for one with the
  // wrong content.
  EXPECT_EQ(machoCpuType(temp.sub("missing")).error().text(),
            "open " + temp.sub("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace talmor
