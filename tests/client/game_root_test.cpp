/*
 * Checks where gameRoot() places the game folder and what it says when it cannot. With a home, the
 * folder lies under Library/Application Support and is made on demand; without one, the
 * executable's own folder serves if it can be written to. Tests that set HOME go through the
 * system's own platform, while FallbackTest and the relative-home cases put a FakePlatform in
 * force through a ScopedPlatform before they call gameRoot().
 */
#include "client/game_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

// Gives 0 when stat fails, so a missing path fails a comparison with 0700 instead of stopping the
// test. The mask drops the file type that st_mode also carries: a private folder reads 040700 and
// comes out as 0700.
mode_t modeOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

TEST(GameRootTest, FixedFolderUnderTheHomeIsCreatedPrivate) {
  test::ScopedTempDir temp;
  std::string home = temp.sub("Users/a");
  test::ScopedEnv env("HOME", home.c_str());  // the system's own platform reads HOME

  FixedRoot fixed = fixedRoot();
  EXPECT_TRUE(fixed.known);
  EXPECT_EQ(fixed.path, home + "/Library/Application Support/Talmor");
  EXPECT_FALSE(test::pathExists(fixed.path));  // asking creates nothing

  Result<std::string> root = gameRoot();
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root.value(), home + "/Library/Application Support/Talmor");
  EXPECT_EQ(modeOf(root.value()), 0700u);
  // Folders made on the way get the private mode too, not just the last one.
  EXPECT_EQ(modeOf(home + "/Library"), 0700u);
}

// A game folder, or a folder on its way, moved to an external disk that is not plugged in.
TEST(GameRootTest, ALinkToNothingSaysSoInWordsAPlayerReads) {
  // The link is first the game folder itself, then a folder above it. In the second case the text
  // must name Library, the link that is broken, and not the longer game folder path.
  for (const char* linked : {"Library/Application Support/Talmor", "Library"}) {
    test::ScopedTempDir temp;
    test::ScopedEnv env("HOME", temp.path().c_str());
    const std::string link = temp.sub(linked);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    // Nothing creates the target, so the link dangles. The link's parent has to exist before this
    // call, hence the create_directories above.
    ASSERT_EQ(::symlink(temp.sub("Volumes/Games/Talmor").c_str(), link.c_str()), 0);
    EXPECT_EQ(gameRoot().error().text(),
              "Папка игры недоступна: " + link +
                  " указывает на папку, которой нет (отключён внешний диск?)")
        << linked;
  }
}

TEST(GameRootTest, ExistingFolderKeepsItsModeAndContent) {
  test::ScopedTempDir temp;
  test::ScopedEnv env("HOME", temp.path().c_str());
  std::string folder = temp.sub("Library/Application Support/Talmor");
  test::writeTestFile(folder + "/approved.sha256", "kept");
  ::chmod(folder.c_str(), 0755);

  Result<std::string> root = gameRoot();
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root.value(), folder);
  // 0755 differs from the 0700 a new folder gets, so a gameRoot() that reset the mode of an
  // existing folder would fail here.
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(test::readTestFile(folder + "/approved.sha256"), "kept");
}

TEST(GameRootTest, FileInTheWayGivesTheSystemsError) {
  test::ScopedTempDir temp;
  test::ScopedEnv env("HOME", temp.path().c_str());
  std::string folder = temp.sub("Library/Application Support/Talmor");
  // The file stands in the place of the last folder here and of Library further down. Both times
  // the error names the path that is in the way, which in the second case is shorter than the game
  // folder's.
  test::writeTestFile(folder, "not a folder");
  EXPECT_EQ(gameRoot().error().text(), "mkdir " + folder + ": Not a directory");

  test::ScopedTempDir other;
  test::ScopedEnv otherHome("HOME", other.path().c_str());
  test::writeTestFile(other.sub("Library"), "not a folder");
  EXPECT_EQ(gameRoot().error().text(), "mkdir " + other.sub("Library") + ": Not a directory");
}

// The folder every text shows and every client start uses is absolute and tidy, whatever form
// the home takes; a relative home counts from the start-up working folder.
TEST(GameRootTest, RelativeOrUntidyHomesGiveOneAbsoluteFolder) {
  test::ScopedTempDir temp;
  const std::string start = temp.sub("start");
  const std::string inStart = start + "/h2/Library/Application Support/Talmor";
  // A "." and doubled or closing slashes disappear, but ".." stays as written: "../start/h2"
  // counted from temp/start gives temp/start/../start/h2.
  const struct {
    std::string home;
    std::string folder;
  } cases[] = {
      {"h2", inStart},
      {"./h2/", inStart},
      {"h2//", inStart},
      {start + "/h2/", inStart},
      {start + "//h2/./", inStart},
      {"../start/h2", temp.path() + "/start/../start/h2/Library/Application Support/Talmor"},
  };
  for (const auto& each : cases) {
    test::FakePlatform platform;
    platform.home = each.home;
    platform.startFolder = start;
    ScopedPlatform active(platform);
    Result<std::string> root = gameRoot();
    ASSERT_TRUE(root.ok()) << each.home << ": " << root.error().text();
    EXPECT_EQ(root.value(), each.folder) << each.home;
    // The six spellings name one directory on disk, so the first case creates it and the later
    // ones also show that an existing folder is accepted.
    EXPECT_TRUE(test::pathExists(each.folder)) << each.home;
  }
}

// Without a home the launcher's own folder serves, found from the executable's path as the
// system reported it at start.
class FallbackTest : public ::testing::Test {
 protected:
  // The executable is plain text because it is never run; its path and its folder are what the
  // tests need. No test of this fixture sets platform_.home, which is what leads gameRoot() to the
  // fallback.
  FallbackTest() {
    test::writeTestFile(temp_.sub("real/Talmor"), "launcher", 0755);
    ::mkdir(temp_.sub("elsewhere").c_str(), 0700);
  }

  std::string realFolder() const { return temp_.sub("real"); }

  // Overwrites both values on every call, so nothing is left over from an earlier one. nullopt
  // stands for a value the system could not give.
  Result<std::string> rootFor(std::optional<std::string> executable,
                              std::optional<std::string> startFolder) {
    platform_.executable = std::move(executable);
    platform_.startFolder = std::move(startFolder);
    return gameRoot();
  }

  // The order of these members matters: active_ is built from platform_ and must go before it
  // does. active_ works on platform_ itself, so changes rootFor() makes later still take effect.
  test::ScopedTempDir temp_;
  test::FakePlatform platform_;
  ScopedPlatform active_{platform_};
};

TEST_F(FallbackTest, WritableExecutableFolderIsTheGameFolder) {
  EXPECT_FALSE(fixedRoot().known);
  Result<std::string> root = rootFor(temp_.sub("real/Talmor"), std::nullopt);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root.value(), realFolder());
  // The writability probe is gone again and nothing else was made.
  EXPECT_EQ(test::listFolder(realFolder()), std::vector<std::string>{"Talmor"});
}

TEST_F(FallbackTest, LinksAreResolvedToTheFinalTarget) {
  ::symlink(temp_.sub("real/Talmor").c_str(), temp_.sub("elsewhere/Talmor").c_str());
  ::symlink(temp_.sub("elsewhere").c_str(), temp_.sub("via").c_str());
  // via leads to elsewhere, and elsewhere/Talmor leads to real/Talmor, so the answer is real.
  // Cutting the file name off the path as given would yield temp/via.
  Result<std::string> root = rootFor(temp_.sub("via/Talmor"), std::nullopt);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(root.value(), realFolder());
}

TEST_F(FallbackTest, RelativePathIsJoinedToTheStartFolder) {
  // The test's own working folder is somewhere else entirely; only the start folder counts.
  for (const char* relative : {"./Talmor", "Talmor", "../real/Talmor", ".//Talmor"}) {
    // "../real/Talmor" joined to real is real/../real/Talmor, and the result must still be plain
    // real: unlike the home's path, this one is fully resolved.
    Result<std::string> root = rootFor(relative, realFolder());
    ASSERT_TRUE(root.ok()) << relative << ": " << root.error().text();
    EXPECT_EQ(root.value(), realFolder()) << relative;
  }
  Result<std::string> nested = rootFor("./real/Talmor", temp_.path());
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  EXPECT_EQ(nested.value(), realFolder());
}

TEST_F(FallbackTest, UnusableExecutableFolderMeansNoHome) {
  const struct {
    const char* name;
    std::optional<std::string> executable;
    std::optional<std::string> startFolder;
  } cases[] = {
      {"no executable path", std::nullopt, realFolder()},
      {"relative path without a start folder", "./Talmor", std::nullopt},
      {"link that leads nowhere", temp_.sub("real/missing"), std::nullopt},
      // /proc takes no new files, not even from root.
      {"folder that cannot be written", std::string("/proc/version"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Whatever made the executable's folder unusable, the text speaks of the missing home and not
    // of the fallback's own failure.
    EXPECT_EQ(rootFor(c.executable, c.startFolder).error().text(), "$HOME is not defined")
        << c.name;
  }
  // Root can write to a 0500 folder, so the check would fail for it. The mode goes back to 0700
  // afterwards because the file inside could not be deleted otherwise.
  if (::geteuid() != 0) {
    ::chmod(realFolder().c_str(), 0500);
    EXPECT_EQ(rootFor(temp_.sub("real/Talmor"), std::nullopt).error().text(),
              "$HOME is not defined");
    ::chmod(realFolder().c_str(), 0700);
  }
}

TEST(GameRootTest, SystemPlatformFallsBackToTheRunningExecutable) {
  test::ScopedEnv env("HOME", nullptr);
  // Succeeds only if the folder holding the test program can be written to, as the fallback
  // demands.
  Result<std::string> root = gameRoot();
  ASSERT_TRUE(root.ok()) << root.error().text();
  char own[4096];
  ssize_t n = ::readlink("/proc/self/exe", own, sizeof own - 1);
  ASSERT_GT(n, 0);
  // readlink adds no closing zero byte, so the length has to come from n.
  std::string exe(own, static_cast<size_t>(n));
  EXPECT_EQ(root.value(), exe.substr(0, exe.rfind('/')));
}

}  // namespace
}  // namespace talmor
