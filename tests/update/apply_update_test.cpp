#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "support/fake_platform.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"
#include "support/update_mirror.h"
#include "update/bundle_replacement.h"

namespace talmor {
namespace {

using Paths = std::vector<std::string>;
using test::TestZip;

constexpr char kPackagePath[] = "/m/updates/Talmor-macOS.zip";

// The base ends in /m/client/, but the package is served under /m/updates/. A download therefore
// works only if the updater looks for the package beside the base's last folder.
Settings mirrorSettings(const test::UpdateMirror& mirror) {
  Settings chosen;
  chosen.syncBases = mirror.url("/m/client/");
  chosen.testCaPem = test::testTls().caPem;
  return chosen;
}

// A launcher running from <tmp>/Apps/<bundle name>, with stand-ins for xattr and codesign
// first on PATH and a package on the update mirror.
class ApplyUpdateTest : public testing::Test {
 protected:
  ApplyUpdateTest()
      : scopedPlatform_(platform_),
        tools_(dir_.sub("bin"), {"xattr", "codesign"}),
        path_("PATH", tools_.searchPath().c_str()) {
    // Runs after all members are built, since it writes into dir_ and sets platform_.
    runFrom("Talmor.app");
  }

  // Does not remove an earlier bundle, so a test that wants another name deletes the first one
  // before calling it.
  void runFrom(const std::string& bundleName) {
    bundle_ = apps() + "/" + bundleName;
    test::writeTestFile(bundle_ + "/Contents/MacOS/Talmor", "running launcher", 0755);
    test::writeTestFile(bundle_ + "/Contents/Info.plist", "old plist");
    // This path is how applyUpdate learns which bundle to replace: the .app folder above
    // Contents/MacOS.
    platform_.executable = bundle_ + "/Contents/MacOS/Talmor";
  }
  std::string apps() const { return dir_.sub("Apps"); }

  // Puts the package on the mirror and returns its digest text.
  std::string offer(const TestZip& zip) {
    // The served bytes and the digest come from the same file, so the digest check passes and a
    // test reaches the later steps.
    zip.write(dir_.sub("package.zip"));
    mirror_.serve(kPackagePath, test::readTestFile(dir_.sub("package.zip")));
    return sum(dir_.sub("package.zip")).digest;
  }

  void expectBundleUntouched() {
    // The exact listing rules out a leftover ".old" bundle and a leftover ".talmor-update-" folder
    // as well.
    EXPECT_EQ(test::listFolder(apps()), Paths{std::filesystem::path(bundle_).filename()});
    EXPECT_EQ(test::readTestFile(bundle_ + "/Contents/MacOS/Talmor"), "running launcher");
  }

  // Members are built in this order and destroyed in reverse. tools_ needs dir_, scopedPlatform_
  // needs platform_, path_ needs tools_ and active_ needs mirror_, so moving one above what it
  // uses would break the fixture.
  test::ScopedTempDir dir_;
  test::FakePlatform platform_;
  ScopedPlatform scopedPlatform_;
  test::StandInTools tools_;
  test::ScopedEnv path_;
  test::UpdateMirror mirror_;
  ScopedSettings active_{mirrorSettings(mirror_)};
  std::string bundle_;
};

TEST_F(ApplyUpdateTest, SwapsInTheNewBundleAndKeepsTheOldOneAside) {
  const std::string digest = offer(test::launcherPackage(test::arm64Fixture()));
  SelfUpdateResult result = applyUpdate(digest);
  ASSERT_EQ(result.error.text(), "");
  EXPECT_TRUE(result.updated);

  // The temporary folder must be gone, and the old bundle must remain under its new name.
  EXPECT_EQ(test::listFolder(apps()), (Paths{"Talmor.app", "Talmor.app.old"}));
  EXPECT_EQ(test::readTestFile(bundle_ + "/Contents/MacOS/Talmor"),
            test::readTestFile(test::arm64Fixture()));
  struct stat status;
  ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/Talmor").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(test::readTestFile(bundle_ + ".old/Contents/MacOS/Talmor"), "running launcher");

  // Both tools ran on the unpacked bundle, while it still lay in its temporary folder.
  const Paths xattr = tools_.arguments("xattr");
  ASSERT_EQ(xattr.size(), 2u);
  EXPECT_EQ(xattr[0], "-cr");
  // The rest of the folder's name varies, so only its start is compared. It lies in the same
  // folder as the bundle, and so on the same file system, which rename requires.
  EXPECT_EQ(xattr[1].rfind(apps() + "/.talmor-update-", 0), 0u) << xattr[1];
  EXPECT_TRUE(xattr[1].ends_with("/Talmor.app"));
  // The identity "-" asks codesign for an ad-hoc signature. The path must be the same one that
  // xattr was given.
  EXPECT_EQ(tools_.arguments("codesign"),
            (Paths{"--force", "--deep", "--sign", "-", xattr[1]}));
}

TEST_F(ApplyUpdateTest, ARenamedBundleIsUpdatedInPlaceAndAStaleOldOneGoesFirst) {
  std::filesystem::remove_all(bundle_);
  runFrom("Talmor 2.app");
  // A folder that is not empty cannot be replaced by rename, so this leftover would block moving
  // the current bundle aside unless it is removed first.
  test::writeTestFile(bundle_ + ".old/stale", "from an earlier update");
  const std::string digest = offer(test::launcherPackage(test::arm64Fixture()));

  SelfUpdateResult result = applyUpdate(digest);
  ASSERT_EQ(result.error.text(), "");
  EXPECT_TRUE(result.updated);
  EXPECT_EQ(test::listFolder(apps()), (Paths{"Talmor 2.app", "Talmor 2.app.old"}));
  EXPECT_EQ(test::readTestFile(bundle_ + "/Contents/Info.plist"), "<plist/>\n");
  // The stale file is gone: ".old" holds the bundle that was just replaced, not a mixture of both.
  EXPECT_EQ(test::listFolder(bundle_ + ".old"), (Paths{"Contents"}));
}

TEST_F(ApplyUpdateTest, MissingToolsDoNotStopTheUpdate) {
  test::ScopedEnv emptyPath("PATH", dir_.sub("no-tools").c_str());
  SelfUpdateResult result = applyUpdate(offer(test::launcherPackage(test::arm64Fixture())));
  EXPECT_EQ(result.error.text(), "");
  EXPECT_TRUE(result.updated);
}

TEST_F(ApplyUpdateTest, RefusesABadPackageAndLeavesNothingBehind) {
  // Two stages refuse here. The unpacker gives the texts about a path or a file; the check of the
  // unpacked executable gives the general one, also for a universal binary and for an arm64 file
  // that cannot be run.
  const struct {
    const char* what;
    TestZip zip;
    const char* error;
  } cases[] = {
      {"an x86-64 executable", test::launcherPackage(test::x86_64Fixture()),
       "Неверный пакет обновления"},
      {"a universal executable", test::launcherPackage(test::universalFixture()),
       "Неверный пакет обновления"},
      {"no executable", TestZip().file("Talmor.app/Contents/Info.plist", "x"),
       "Неверный пакет обновления"},
      {"an arm64 executable without an execute bit",
       TestZip()
           .file("Talmor.app/Contents/Info.plist", "x")
           .fileFrom("Talmor.app/Contents/MacOS/Talmor", test::arm64Fixture(), 0100644),
       "Неверный пакет обновления"},
      {"a file beside the bundle",
       test::launcherPackage(test::arm64Fixture()).file("README.txt", "hello"),
       "Некорректный путь в обновлении"},
      {"a symbolic link inside the bundle",
       test::launcherPackage(test::arm64Fixture())
           .file("Talmor.app/Contents/Frameworks/Current", "A", 0120755),
       "Некорректный файл в обновлении"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelfUpdateResult result = applyUpdate(offer(c.zip));
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.error.text(), c.error);
    expectBundleUntouched();
  }
  // Refusal comes before the tools are started, so none of the cases may have run xattr.
  EXPECT_FALSE(tools_.ran("xattr"));
}

TEST_F(ApplyUpdateTest, ABundleThatCannotBeMovedAsideStaysInPlace) {
  // The longest name a folder may have: with ".old" appended it is too long to rename to.
  std::filesystem::remove_all(bundle_);
  // 251 + 4 gives 255 bytes, the usual limit for one name; with ".old" it would be 259. The first
  // rename therefore fails while the bundle is still in place.
  runFrom(std::string(251, 'x') + ".app");
  SelfUpdateResult result = applyUpdate(offer(test::launcherPackage(test::arm64Fixture())));
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.error.text(),
            "rename " + bundle_ + " " + bundle_ + ".old: File name too long");
  expectBundleUntouched();
}

TEST_F(ApplyUpdateTest, ANewBundleThatCannotBeMovedInIsRolledBack) {
  // The new bundle vanishes right after its last flush, so nothing is left to move into place.
  platform_.beforeFlush = [](int fd) {
    const std::string flushed = test::descriptorPath(fd);
    if (flushed.ends_with("/Talmor.app") && flushed.find("/.talmor-update-") != std::string::npos) {
      removeAll(flushed);
    }
  };
  SelfUpdateResult result = applyUpdate(offer(test::launcherPackage(test::arm64Fixture())));
  EXPECT_FALSE(result.updated);
  // The temporary folder's name is not known in advance, so the message is checked from both ends
  // around it.
  const std::string prefix = "rename " + apps() + "/.talmor-update-";
  const std::string suffix = "/Talmor.app " + bundle_ + ": No such file or directory";
  EXPECT_EQ(result.error.text().rfind(prefix, 0), 0u) << result.error.text();
  EXPECT_TRUE(result.error.text().ends_with(suffix)) << result.error.text();
  // By now the old bundle had been moved aside, so finding it under its own name, with no ".old",
  // proves that it was renamed back.
  expectBundleUntouched();
}

TEST_F(ApplyUpdateTest, ANewBundleThatCannotBeFlushedIsNeverMovedIn) {
  const std::string digest = offer(test::launcherPackage(test::arm64Fixture()));
  // Set only after the package is on the mirror, so the failure hits the update itself. EIO is
  // what appears as "Input/output error" below.
  platform_.flushFailure = EIO;
  SelfUpdateResult result = applyUpdate(digest);
  EXPECT_FALSE(result.updated);
  EXPECT_TRUE(result.error.text().starts_with("fsync " + apps() + "/.talmor-update-"))
      << result.error.text();
  EXPECT_TRUE(result.error.text().ends_with(": Input/output error")) << result.error.text();
  expectBundleUntouched();
}

TEST_F(ApplyUpdateTest, ADownloadFailureChangesNothing) {
  // No package was offered, so the mirror answers 404. The digest has the 64 hex digits of a
  // SHA-256, so its form is not what fails.
  SelfUpdateResult result = applyUpdate(std::string(64, 'a'));
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.error.text(), "Сервер обновлений ответил 404");
  expectBundleUntouched();
}

TEST_F(ApplyUpdateTest, WithoutABundleNothingIsAsked) {
  test::writeTestFile(dir_.sub("bin/Talmor"), "bare", 0755);
  // The executable lies in a plain folder with no .app above it. That is not an error: the result
  // is simply not updated, with an empty text.
  platform_.executable = dir_.sub("bin/Talmor");
  SelfUpdateResult result = applyUpdate(offer(test::launcherPackage(test::arm64Fixture())));
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.error.text(), "");
  // A package was on offer, so the empty list shows that the updater stopped before contacting the
  // server.
  EXPECT_EQ(mirror_.requests(), Paths{});
}

}  // namespace
}  // namespace talmor
