// A bundle signed by `talmor-publish sign`, as build-macos.sh signs the launcher, judged by the
// independent check that scripts/lib/check_macos_build.sh runs on it.
#include "codesign/bundle_signer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/launcher_run.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"

namespace talmor {
namespace {

// The identifier is repeated in the signing message that the first test expects, so the two must
// change together.
const char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key><string>Talmor</string>\n"
    "  <key>CFBundleIdentifier</key><string>invalid.talmor.test</string>\n"
    "</dict>\n</plist>\n";

// Builds throwaway bundles and runs the signer and the checker on them as separate programs, so
// the tests see exit statuses and messages as a build script would.
class BundleSignerTest : public testing::Test {
 protected:
  // A bundle as the build leaves it: the linker-signed executable, Info.plist and resources,
  // one of them localised (sealed as optional) and one the rules omit.
  std::string makeBundle(const std::string& name) {
    // Each bundle sits in a folder of its own. Listing that folder later shows whether signing
    // left anything beside the bundle.
    const std::string app = dir_.sub(name + "/Talmor.app");
    std::filesystem::create_directories(app + "/Contents/MacOS");
    std::filesystem::copy_file(test::arm64Fixture(), app + "/Contents/MacOS/Talmor");
    test::writeTestFile(app + "/Contents/Info.plist", kInfoPlist);
    test::writeTestFile(app + "/Contents/Resources/Talmor.icns", "icns picture");
    test::writeTestFile(app + "/Contents/Resources/ru.lproj/InfoPlist.strings", "\"k\" = \"v\";");
    test::writeTestFile(app + "/Contents/Resources/.DS_Store", "finder");
    return app;
  }
  static test::LauncherRun sign(const std::string& app) {
    return test::runProgram(TALMOR_PUBLISH_PATH, {"sign", app});
  }
  // The checker is a Python script that shares no code with the signer, so an error in the
  // signer's hashing cannot hide itself by being repeated here.
  static test::LauncherRun check(const std::string& app) {
    return test::runProgram("/usr/bin/python3",
                            {TALMOR_SOURCE_DIR "/scripts/lib/check_macos_signature.py", app});
  }
  test::ScopedTempDir dir_;
};

TEST_F(BundleSignerTest, SealsTheBundleAsTheIndependentCheckRecomputesIt) {
  const std::string app = makeBundle("a");
  test::LauncherRun run = sign(app);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The count is 2 because Talmor.icns and the localised InfoPlist.strings are sealed, while
  // .DS_Store is omitted. Info.plist and the executable are not counted: the code signature covers
  // them.
  EXPECT_EQ(run.out, "Подписано ad hoc: " + app +
                         " (идентификатор invalid.talmor.test, файлов в CodeResources: 2)\n");
  test::LauncherRun checked = check(app);
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("FAIL"), std::string::npos) << checked.out;
  EXPECT_EQ(test::listFolder(app + "/Contents/_CodeSignature"),
            std::vector<std::string>{"CodeResources"});

  // Signing the signed bundle again touches no file or folder, so the package made of it
  // stays the same.
  const std::vector<std::string> paths = {
      app + "/Contents/MacOS/Talmor", app + "/Contents/_CodeSignature/CodeResources",
      app + "/Contents/MacOS", app + "/Contents/_CodeSignature", app + "/Contents"};
  std::vector<std::string> bytes;
  // Times are moved an hour back so that even a write of identical bytes would show as a newer
  // time. Folder times also change when an entry is created, renamed or removed, which would
  // reveal a temporary file that was already gone.
  const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& path : paths) {
    // Folders get an empty entry to keep this list in step with paths; the comparison below skips
    // those entries and looks at their times only.
    bytes.push_back(std::filesystem::is_directory(path) ? "" : test::readTestFile(path));
    std::filesystem::last_write_time(path, before);
  }
  // This second signing is called in the test process, while the first one went through the
  // command-line tool.
  ASSERT_TRUE(signBundle(app).ok());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!bytes[i].empty()) EXPECT_EQ(test::readTestFile(paths[i]), bytes[i]) << paths[i];
    EXPECT_EQ(std::filesystem::last_write_time(paths[i]), before) << paths[i];
  }
  EXPECT_EQ(test::listFolder(dir_.sub("a")), std::vector<std::string>{"Talmor.app"});
}

// Each case breaks one sealed thing and expects the check that covers it to fail: the resource
// list, the Info.plist slot, the CodeResources slot or a page hash.
TEST_F(BundleSignerTest, TheCheckFailsOnAnUnsealedBundleAndOnEveryChangeAfterSealing) {
  const auto changeByte = [](const std::string& path, size_t at) {
    std::string bytes = test::readTestFile(path);
    // Flipping the lowest bit always gives a different byte and keeps the file size, so only a
    // hash can notice the change.
    bytes[at] ^= 1;
    test::writeTestFile(path, bytes, 0755);
  };
  // The linker-signed case changes nothing and skips signing: its flags 0x20002 are ad hoc, 0x2,
  // together with linker-signed, 0x20000. In the code case byte 5000 lies in page 1, because pages
  // are 4096 bytes long and page 1 covers bytes 4096 to 8191.
  const struct {
    const char* name;
    bool signFirst;
    std::function<void(const std::string&)> change;
    std::string failure;
  } cases[] = {
      {"linker-signed", false, [](const std::string&) {},
       "FAIL flags ad hoc only, not linker-signed (0x20002)"},
      {"resource", true,
       [&](const std::string& app) { changeByte(app + "/Contents/Resources/Talmor.icns", 0); },
       "FAIL files2 seals every file with its SHA-1 and SHA-256 (['Resources/Talmor.icns'])"},
      {"added", true,
       [](const std::string& app) { test::writeTestFile(app + "/Contents/Resources/new", "x"); },
       "FAIL files2 seals every file with its SHA-1 and SHA-256 (['Resources/new'])"},
      {"plist", true,
       [](const std::string& app) {
         // One more line end leaves the property list's meaning as it was, so the failure comes
         // from the hash of the bytes and not from parsing.
         test::writeTestFile(app + "/Contents/Info.plist", std::string(kInfoPlist) + "\n");
       },
       "FAIL slot -1 is Info.plist's hash"},
      {"seal", true,
       [&](const std::string& app) {
         changeByte(app + "/Contents/_CodeSignature/CodeResources", 50);
       },
       "FAIL slot -3 is CodeResources' hash"},
      {"code", true,
       [&](const std::string& app) { changeByte(app + "/Contents/MacOS/Talmor", 5000); },
       "FAIL every page hash (page 1 does not match its hash)"},
  };
  for (const auto& c : cases) {
    const std::string app = makeBundle(c.name);
    if (c.signFirst) ASSERT_EQ(sign(app).exitStatus, 0) << c.name;
    // The change has to follow the signing, or the signer would seal the changed bytes and the
    // check would pass.
    c.change(app);
    test::LauncherRun checked = check(app);
    EXPECT_EQ(checked.exitStatus, 1) << c.name << "\n" << checked.out << checked.err;
    // The line end is part of the search, so the message must stop there. A resource failure that
    // listed a second file would not match.
    EXPECT_NE(checked.out.find(c.failure + "\n"), std::string::npos) << c.name << "\n"
                                                                     << checked.out;
  }
}

TEST_F(BundleSignerTest, RefusesWhatItCannotSealAndLeavesTheExecutableAlone) {
  const struct {
    const char* name;
    // Each change spoils the bundle in one way and returns the message for it, because the message
    // contains the bundle's own path.
    std::function<std::string(const std::string&)> change;  // gives the expected error
  } cases[] = {
      {"identifier",
       [](const std::string& app) {
         test::writeTestFile(app + "/Contents/Info.plist",
                             "<plist><dict><key>CFBundleExecutable</key><string>Talmor</string>"
                             "</dict></plist>");
         return app + "/Contents/Info.plist: нет строки CFBundleIdentifier";
       }},
      {"nested",
       [](const std::string& app) {
         test::writeTestFile(app + "/Contents/MacOS/helper", "#!/bin/sh\n", 0755);
         return app +
                "/Contents/MacOS/helper: здесь место вложенного кода, а его эта подпись не "
                "запечатывает; положи файл в Contents/Resources";
       }},
      {"link",
       [](const std::string& app) {
         // The link's target is relative and exists as an ordinary sealed resource, yet the link
         // itself is still refused.
         std::filesystem::create_symlink("Talmor.icns", app + "/Contents/Resources/Link.icns");
         return app +
                "/Contents/Resources/Link.icns не обычный файл и не папка: подпись такое не "
                "запечатывает";
       }},
      // The executable is refused last: the new CodeResources never takes its place then.
      {"executable",
       [](const std::string& app) {
         test::writeTestFile(app + "/Contents/MacOS/Talmor", "#!/bin/sh\n", 0755);
         return app + "/Contents/MacOS/Talmor: не 64-битный Mach-O файл";
       }},
      {"outside",
       [](const std::string& app) {
         // The file is beside Contents, in the bundle's top folder, where the resource seal does
         // not reach.
         test::writeTestFile(app + "/README", "read me");
         return app + "/README лежит вне Contents: подпись его не запечатает";
       }},
  };
  for (const auto& c : cases) {
    const std::string app = makeBundle(c.name);
    const std::string error = c.change(app);
    // Read after the change, because the executable case replaces this very file. The comparison
    // below is then with what the signer was given.
    const std::string executable = test::readTestFile(app + "/Contents/MacOS/Talmor");
    test::LauncherRun run = sign(app);
    EXPECT_EQ(run.exitStatus, 1) << c.name;
    // The whole of standard error is compared, so one refusal prints one line and nothing else.
    EXPECT_EQ(run.err, error + "\n");
    EXPECT_EQ(test::readTestFile(app + "/Contents/MacOS/Talmor"), executable) << c.name;
    // makeBundle creates no seal, so a CodeResources found here could only come from the refused
    // signing.
    EXPECT_EQ(test::listFolder(app + "/Contents/_CodeSignature"), std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(test::listFolder(dir_.sub(c.name)), std::vector<std::string>{"Talmor.app"});
  }
  // A call without a bundle is a usage error with status 2, distinct from the status 1 of a
  // refused bundle.
  EXPECT_EQ(test::runProgram(TALMOR_PUBLISH_PATH, {"sign"}).exitStatus, 2);
}

}  // namespace
}  // namespace talmor
