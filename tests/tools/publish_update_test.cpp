// talmor-publish update, run as the operator runs it, and its package read back by the
// launcher's own unpacking and ready record rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/published_client.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "update/app_unpacker.h"
#include "update/ready_record.h"

namespace talmor {
namespace {

using Paths = std::vector<std::string>;

// lstat reports a link as a link instead of following it. A path that cannot be read gives 0,
// which matches no expected mode, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// Names come back in the order the archive stores them, so a comparison checks the order as well
// as the set. An archive that cannot be opened gives an empty list, which fails against any
// expected names.
Paths entryNames(const std::string& package) {
  Paths names;
  int code = 0;
  zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    // Each name is copied into a std::string here because the pointer belongs to the archive and
    // dies with zip_discard. The count is signed and the index parameter unsigned, hence the cast.
    names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(archive);
  return names;
}

class PublishUpdateTest : public testing::Test {
 protected:
  // A built bundle, under whatever name the build gave it.
  std::string makeBundle(const std::string& name, const std::string& executable,
                         const std::string& version = "20261220") {
    // The folder keeps the caller's name, while the executable inside is always called Talmor.
    const std::string bundle = dir_.sub(name);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    // copy_file needs its folder to exist already. It also carries over the fixture's permissions,
    // so the chmod after it sets 0755 whatever the fixture has.
    std::filesystem::copy_file(executable, bundle + "/Contents/MacOS/Talmor");
    ::chmod((bundle + "/Contents/MacOS/Talmor").c_str(), 0755);
    test::writeTestFile(bundle + "/Contents/Info.plist", test::infoPlist(version), 0644);
    // Mode 0600 differs from what an unpacked file should have, so the tests can see that the
    // owner-only mode does not reach the user.
    test::writeTestFile(bundle + "/Contents/Resources/private.dat", "secret", 0600);
    // No file implies this folder, so it survives only if the package has an entry for the folder
    // itself.
    std::filesystem::create_directories(bundle + "/Contents/Resources/Empty");
    return bundle;
  }
  // Runs the real program as a child process with "update" in front of the arguments, so the tests
  // judge only its exit status, its two output streams and the files it leaves.
  test::LauncherRun publish(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), args.begin(), args.end());
    return test::runProgram(TALMOR_PUBLISH_PATH, all);
  }
  // The tests pass "mirror" as the root and never create it; the updates folder under it is the
  // tool's own work.
  std::string updates() const { return dir_.sub("mirror/updates"); }

  test::ScopedTempDir dir_;
};

// Follows one bundle through the whole path: publish, read the record, list the package, unpack
// it, then publish a changed bundle over the first.
TEST_F(PublishUpdateTest, WritesAPackageTheLauncherUnpacksAndARecordThatAnnouncesIt) {
  const std::string bundle = makeBundle("Talmor 2.app", test::arm64Fixture());
  test::LauncherRun run = publish({bundle, dir_.sub("mirror"), "--version", "20261220"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The exact listing also proves that no temporary file stays beside the two published ones.
  EXPECT_EQ(test::listFolder(updates()), (Paths{"Talmor-macOS.zip", "ready.json"}));

  const std::string package = updates() + "/Talmor-macOS.zip";
  // The digest is taken from the file on disk, then expected both in the printed line and in
  // ready.json, so all three must agree.
  const std::string digest = sum(package).digest;
  EXPECT_EQ(run.out, "Опубликовано в " + updates() + ": Talmor-macOS.zip (" +
                         std::to_string(std::filesystem::file_size(package)) + " байт, sha256 " +
                         digest + "), ready.json версии 20261220\n");
  Result<readyInfo> record = parseReady(test::readTestFile(updates() + "/ready.json"));
  ASSERT_TRUE(record.ok()) << record.error().text();
  EXPECT_EQ(record.value().version, 20261220);
  EXPECT_EQ(record.value().macosSha256, digest);
  EXPECT_EQ(modeOf(package) & 0777, 0644u);

  // The source folder is "Talmor 2.app", yet each entry starts with "Talmor.app/", the only root
  // the launcher accepts. A folder comes before its contents, and its name ends in "/".
  EXPECT_EQ(entryNames(package),
            (Paths{"Talmor.app/", "Talmor.app/Contents/", "Talmor.app/Contents/Info.plist",
                   "Talmor.app/Contents/MacOS/", "Talmor.app/Contents/MacOS/Talmor",
                   "Talmor.app/Contents/Resources/", "Talmor.app/Contents/Resources/Empty/",
                   "Talmor.app/Contents/Resources/private.dat"}));
  const std::string out = dir_.sub("unpacked");
  std::filesystem::create_directories(out);
  // An empty text means no error; on failure the assertion prints the unpacker's message.
  ASSERT_EQ(unpackApp(package, out).text(), "");
  EXPECT_EQ(test::readTestFile(out + "/Talmor.app/Contents/MacOS/Talmor"),
            test::readTestFile(test::arm64Fixture()));
  // The whole mode is compared, file type included, so a link or a stray setuid bit would fail
  // here too.
  EXPECT_EQ(modeOf(out + "/Talmor.app/Contents/MacOS/Talmor"), S_IFREG | 0755u);
  EXPECT_EQ(modeOf(out + "/Talmor.app/Contents/Resources/private.dat"), S_IFREG | 0644u);
  EXPECT_EQ(modeOf(out + "/Talmor.app/Contents/Resources/Empty"), S_IFDIR | 0755u);

  // Publishing again replaces both files in place; without --version the bundle's own version
  // is announced.
  test::writeTestFile(bundle + "/Contents/Info.plist", test::infoPlist("20261221"), 0644);
  // The plist now says 20261221 and no --version is given, so that number can only come from the
  // bundle.
  ASSERT_EQ(publish({bundle, dir_.sub("mirror")}).exitStatus, 0);
  EXPECT_EQ(test::listFolder(updates()), (Paths{"Talmor-macOS.zip", "ready.json"}));
  // The changed plist changes the package bytes. An equal digest would mean that the first package
  // was still in place.
  EXPECT_NE(sum(package).digest, digest);
  Result<readyInfo> again = parseReady(test::readTestFile(updates() + "/ready.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().macosSha256, sum(package).digest);
  EXPECT_EQ(again.value().version, 20261221);
}

TEST_F(PublishUpdateTest, RefusesABundleTheLauncherWouldRefuse) {
  // Inside the bundle 209 bytes; as the package names it, "Talmor.app/" in front, 220.
  const std::string longest = "Contents/Resources/" + std::string(190, 'r');
  // One way to spoil a valid bundle of version 7, with the complete error text it must produce. A
  // null change leaves the bundle as built, for the case where the executable itself is wrong.
  struct Case {
    const char* name;
    std::string executable;
    std::function<void(const std::string& bundle)> change;
    std::string err;  // "<bundle>" stands for the bundle's folder
  };
  const Case cases[] = {
      {"an x86-64 executable", test::x86_64Fixture(), nullptr,
       "<bundle>/Contents/MacOS/Talmor собран не для arm64: лаунчер такой пакет не примет\n"},
      {"an executable without an execute bit", test::arm64Fixture(),
       [](const std::string& bundle) {
         ::chmod((bundle + "/Contents/MacOS/Talmor").c_str(), 0644);
       },
       "<bundle>/Contents/MacOS/Talmor без права на запуск (chmod +x): лаунчер такой пакет не "
       "примет\n"},
      {"no executable", test::arm64Fixture(),
       [](const std::string& bundle) {
         std::filesystem::remove(bundle + "/Contents/MacOS/Talmor");
       },
       "<bundle>/Contents/MacOS/Talmor не найден: лаунчеру нечего запускать\n"},
      {"a link", test::arm64Fixture(),
       [](const std::string& bundle) {
         // The target is relative to Contents and does exist, so the refusal is for being a link,
         // not for pointing nowhere.
         std::filesystem::create_symlink("MacOS/Talmor", bundle + "/Contents/Link");
       },
       "Contents/Link не обычный файл и не папка: лаунчер такой пакет не примет\n"},
      {"a path of 221 bytes as the package names it", test::arm64Fixture(),
       [&](const std::string& bundle) { test::writeTestFile(bundle + "/" + longest + "r", ""); },
       "Путь Talmor.app/" + longest + "r в пакете длиннее 220 байт (221): лаунчер такой пакет "
       "не примет, сократи его\n"},
      {"a name that is not UTF-8", test::arm64Fixture(),
       [](const std::string& bundle) {
         // The byte 0xc0 can never occur in valid UTF-8. The expected message spells it as the
         // four characters \xc0, so the error text itself stays readable.
         test::writeTestFile(bundle + "/Contents/Resources/bad\xc0", "");
       },
       "Имя Contents/Resources/bad\\xc0 не в кодировке UTF-8: переименуй его\n"},
      // The version launchers compare: a bundle that says another one than ready.json would
      // be found as an update again at every start.
      {"a --version the bundle does not say", test::arm64Fixture(),
       [](const std::string& bundle) {
         test::writeTestFile(bundle + "/Contents/Info.plist", test::infoPlist("6"));
       },
       "--version 7 не совпадает с CFBundleVersion 6 в Contents/Info.plist: лаунчеры версии 6 "
       "находили бы это обновление при каждом запуске\n"},
      {"no Info.plist", test::arm64Fixture(),
       [](const std::string& bundle) {
         std::filesystem::remove(bundle + "/Contents/Info.plist");
       },
       "Нет Contents/Info.plist: версию обновления взять неоткуда\n"},
      {"no CFBundleVersion at the top of Info.plist", test::arm64Fixture(),
       [](const std::string& bundle) {
         // The key sits one dictionary too deep and holds 7, the same number as --version. A plain
         // text search would accept this plist; only a lookup at the top level reports the version
         // as missing.
         test::writeTestFile(bundle + "/Contents/Info.plist",
                             "<plist><dict><key>Nested</key><dict><key>CFBundleVersion</key>"
                             "<string>7</string></dict></dict></plist>");
       },
       "В Contents/Info.plist нет CFBundleVersion: версию обновления взять неоткуда\n"},
      {"a CFBundleVersion that is no whole number", test::arm64Fixture(),
       [](const std::string& bundle) {
         // A parser that stops at the first character it cannot use would read 1 from "1.2"; the
         // whole string has to be a number.
         test::writeTestFile(bundle + "/Contents/Info.plist", test::infoPlist("1.2"));
       },
       "CFBundleVersion в Contents/Info.plist — «1.2», а лаунчеры сравнивают версии как целые "
       "числа больше нуля\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the check that no mirror exists cannot be upset by an
    // earlier case.
    test::ScopedTempDir dir;
    const std::string bundle = dir.sub("Talmor.app");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(c.executable, bundle + "/Contents/MacOS/Talmor");
    ::chmod((bundle + "/Contents/MacOS/Talmor").c_str(), 0755);
    test::writeTestFile(bundle + "/Contents/Info.plist", test::infoPlist("7"));
    // An empty std::function tests as false, and calling it would throw.
    if (c.change) c.change(bundle);
    test::LauncherRun run = publish({bundle, dir.sub("mirror"), "--version", "7"});
    // Status 1 means a refused bundle; wrong arguments give 2.
    EXPECT_EQ(run.exitStatus, 1);
    std::string err = c.err;
    // The bundle's path is known only at run time. The placeholder is 8 characters long and occurs
    // at most once in a message, so one replacement is enough; messages with relative paths have
    // none.
    if (size_t at = err.find("<bundle>"); at != std::string::npos) err.replace(at, 8, bundle);
    EXPECT_EQ(run.err, err);
    // The tool must check the bundle before it creates anything, so even the mirror's root folder
    // may not appear.
    EXPECT_FALSE(test::pathExists(dir.sub("mirror")));
  }

  // The longest name the launcher takes is published, and the launcher unpacks it.
  const std::string bundle = makeBundle("Talmor.app", test::arm64Fixture(), "7");
  // The package name is now exactly 220 bytes, one less than the refused case above, which pins
  // the limit from both sides.
  test::writeTestFile(bundle + "/" + longest, "at the limit");
  test::LauncherRun run = publish({bundle, dir_.sub("mirror"), "--version", "7"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string out = dir_.sub("unpacked");
  std::filesystem::create_directories(out);
  ASSERT_EQ(unpackApp(updates() + "/Talmor-macOS.zip", out).text(), "");
  EXPECT_EQ(test::readTestFile(out + "/Talmor.app/" + longest), "at the limit");
}

TEST_F(PublishUpdateTest, AsksForBothFoldersAndAPositiveVersion) {
  const std::string bundle = makeBundle("Talmor.app", test::arm64Fixture());
  // The lists lack a mirror, give version 0, give a version that is no number, and give one folder
  // followed by an option. In the last, "--version" must not be taken for the mirror's path.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{bundle},
        {bundle, dir_.sub("mirror"), "--version", "0"},
        {bundle, dir_.sub("mirror"), "--version", "x"},
        {bundle, "--version", "7"}}) {
    test::LauncherRun run = publish(args);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "Использование: talmor-publish update <Talmor.app> <корень зеркала> "
                       "[--version <число>]\n");
  }
  // All the lists share this mirror path, so one check after the loop covers them.
  EXPECT_FALSE(test::pathExists(dir_.sub("mirror")));
}

}  // namespace
}  // namespace talmor
