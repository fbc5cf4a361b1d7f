/*
 * Checks what readMachoCommands() extracts from a 64-bit Mach-O file and how it refuses others.
 * Linker-made fixtures give the expected values, and a cut and a patched copy of one of them give
 * the damage texts. The last test applies the same reader to the built launcher when the
 * environment names a build folder.
 */
#include "client/macho_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/macho_file.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

const std::string kFixtures = TALMOR_MACHO_FIXTURES;

// A file that cannot be opened gives an empty string, so a missing Info.plist shows up as a failed
// search.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MachoCommandsTest, RealExecutablesMadeByTheLinker) {
  for (const auto& [name, cpu] : {std::pair{"main-arm64", kCpuTypeArm64},
                                  std::pair{"main-x86_64", kCpuTypeX86_64}}) {
    Result<MachoCommands> read = readMachoCommands(kFixtures + "/" + name);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read.value().cpuType, cpu);
    EXPECT_EQ(read.value().fileType, kMachoExecute);
    EXPECT_EQ(read.value().platform, kMachoPlatformMacos);
    EXPECT_EQ(read.value().minimumVersion, "11.0");
  }
  // The i386 object has a valid 32-bit header, which machoCpuType() accepts; this reader takes
  // 64-bit files only.
  for (const char* name : {"main-universal", "object-i386.o"}) {
    EXPECT_EQ(readMachoCommands(kFixtures + "/" + name).error().text(),
              kFixtures + "/" + name + ": not a 64-bit Mach-O file");
  }
}

TEST(MachoCommandsTest, RefusesCommandsThatDoNotFit) {
  const std::string arm64 = fileText(kFixtures + "/main-arm64");
  test::ScopedTempDir dir;
  const std::string path = dir.sub("cut");
  // The 64-bit header takes 32 bytes, so a cut at 40 leaves 8 bytes of commands. The first
  // command's type is at 32 to 35 and its size at 36 to 39, which the second case zeroes without
  // changing the file's length.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {arm64.substr(0, 40), "sizeofcmds runs past the end of the file"},
      // The first command's size, 0: no command is shorter than its own head.
      {arm64.substr(0, 36) + std::string(4, '\0') + arm64.substr(40), "bad load command size"},
  };
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // next line reads them.
    std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(readMachoCommands(path).error().text(), path + ": damaged Mach-O file (" + c.error + ")");
  }
  // The upper 16 bits are the major number, then 8 bits each for minor and patch. 0x000D0401
  // splits into 13, 4 and 1; a patch of 0 is left out, but a minor of 0 is kept.
  EXPECT_EQ(machoVersionText(0x000B0000), "11.0");
  EXPECT_EQ(machoVersionText(0x000D0401), "13.4.1");
}

// The launcher built for macOS by scripts/build-macos.sh, when TALMOR_MACOS_BUILD names its
// build folder (scripts/test.sh does): what a Mac with Apple silicon needs to start it.
TEST(MacosBuildTest, TheLauncherRunsOnAppleSiliconWithTheSystemsLibrariesOnly) {
  const char* build = std::getenv("TALMOR_MACOS_BUILD");
  if (build == nullptr || *build == '\0') GTEST_SKIP() << "TALMOR_MACOS_BUILD is not set";
  const std::string contents = std::string(build) + "/Talmor.app/Contents";
  Result<MachoCommands> read = readMachoCommands(contents + "/MacOS/Talmor");
  ASSERT_TRUE(read.ok()) << read.error().text();
  const MachoCommands& launcher = read.value();
  EXPECT_EQ(launcher.cpuType, kCpuTypeArm64);
  EXPECT_EQ(launcher.fileType, kMachoExecute);
  EXPECT_EQ(launcher.platform, kMachoPlatformMacos);
  EXPECT_TRUE(launcher.codeSignature);
  // Without this check an empty list would let the loop below pass having tested nothing.
  EXPECT_FALSE(launcher.dylibs.empty());
  for (const std::string& dylib : launcher.dylibs) {
    EXPECT_TRUE(dylib.starts_with("/usr/lib/") || dylib.starts_with("/System/Library/")) << dylib;
  }
  const std::string plist = fileText(contents + "/Info.plist");
  // The search is for exact text, so the plist must have no space between the two tags and must
  // spell the version as the reader does, "11.0" and not "11".
  EXPECT_NE(plist.find("<key>LSMinimumSystemVersion</key><string>" + launcher.minimumVersion +
                       "</string>"),
            std::string::npos)
      << launcher.minimumVersion;
}

}  // namespace
}  // namespace talmor
