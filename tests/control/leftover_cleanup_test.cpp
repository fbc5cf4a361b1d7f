// What an earlier launcher, ended in the middle of an update or a release install, left of
// its temporary items, and what the next interface start removes of it.
#include "control/leftover_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/interface_url.h"
#include "support/live_program.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Sets the modification time of `path` itself (not of a link's target) `ago` into the past.
void age(const std::string& path, std::chrono::seconds ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An old file, or an old folder holding an old file.
void oldItem(const std::string& path, bool folder) {
  if (folder) {
    test::writeTestFile(path + "/Talmor.app/Contents/MacOS/Talmor", "part of a bundle");
    for (const char* inner : {"/Talmor.app/Contents/MacOS/Talmor", "/Talmor.app/Contents/MacOS",
                              "/Talmor.app/Contents", "/Talmor.app", ""}) {
      age(path + inner, 2h);
    }
  } else {
    test::writeTestFile(path, "part of a download");
    age(path, 2h);
  }
}

TEST(LeftoverCleanupTest, RemovesOnlyOldItemsOfItsOwnNames) {
  test::ScopedTempDir dir;
  const std::string folder = dir.sub("Apps");
  std::filesystem::create_directories(folder + "/Talmor.app");
  oldItem(folder + "/.talmor-update-4417309921", false);
  oldItem(folder + "/.talmor-update-0081", true);
  oldItem(folder + "/client-5520", true);  // another operation's name, not asked for here
  // Names the launcher never makes, however old.
  for (const char* foreign : {".talmor-update-", ".talmor-update-12a", ".talmor-update-12.zip",
                              "x.talmor-update-12", ".talmor-update--1", ".TALMOR-UPDATE-12",
                              ".talmor-12"}) {
    oldItem(folder + "/" + foreign, false);
  }
  // Young items may belong to a launcher running beside this one.
  test::writeTestFile(folder + "/.talmor-update-77", "still arriving");
  oldItem(folder + "/.talmor-update-78", true);
  test::writeTestFile(folder + "/.talmor-update-78/Talmor.app/Contents/Info.plist", "new");
  // A link of that name is not an item the launcher made; neither it nor its target goes.
  oldItem(dir.sub("elsewhere"), true);
  ASSERT_EQ(::symlink(dir.sub("elsewhere").c_str(), (folder + "/.talmor-update-5").c_str()), 0);
  age(folder + "/.talmor-update-5", 2h);

  removeLeftovers(folder, {".talmor-update-"});
  EXPECT_EQ(test::listFolder(folder),
            (Names{".TALMOR-UPDATE-12", ".talmor-12", ".talmor-update-", ".talmor-update--1",
                   ".talmor-update-12.zip", ".talmor-update-12a", ".talmor-update-5",
                   ".talmor-update-77", ".talmor-update-78", "Talmor.app", "client-5520",
                   "x.talmor-update-12"}));
  EXPECT_TRUE(test::pathExists(dir.sub("elsewhere/Talmor.app/Contents/MacOS/Talmor")));

  // The young ones go once they are old enough.
  removeLeftovers(folder, {".talmor-update-"}, 0s);
  EXPECT_FALSE(test::pathExists(folder + "/.talmor-update-77"));
  EXPECT_FALSE(test::pathExists(folder + "/.talmor-update-78"));
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// The real launcher's interface start, in both kinds of build.
TEST(LeftoverCleanupTest, TheInterfaceStartRemovesWhatAnInterruptedOperationLeft) {
  struct Case {
    std::string personal;
    std::string folder;  // below the temporary folder
    std::string stale;
    std::string young;
  };
  const Case cases[] = {
      {"yes", "Apps", ".talmor-update-3141592653", ".talmor-update-2718281828"},
      {"no", "home/Library/Caches/Talmor", "client-1618033988", "patch-1414213562"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.personal);
    test::ScopedTempDir dir;
    const std::string executable = dir.sub("Apps/Talmor.app/Contents/MacOS/Talmor");
    std::filesystem::create_directories(dir.sub("Apps/Talmor.app/Contents/MacOS"));
    std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, executable);
    const std::string home = dir.sub("home");
    test::writeTestFile(home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "#!/bin/sh\nexec sleep 60\n", 0755);
    const std::string folder = dir.sub(each.folder);
    oldItem(folder + "/" + each.stale, true);
    test::writeTestFile(folder + "/" + each.young, "in use by another launcher");

    test::LiveProgram launcher(executable, {},
                               {{"HOME", home},
                                {"TALMOR_TEST_PERSONAL", each.personal},
                                {"TALMOR_TEST_SYNC_BASES", ""}});
    std::optional<std::string> line = launcher.readLine(20s);
    ASSERT_TRUE(line) << launcher.err();
    EXPECT_TRUE(eventually([&] { return !test::pathExists(folder + "/" + each.stale); }));
    EXPECT_TRUE(test::pathExists(folder + "/" + each.young));
    const test::InterfaceUrl url = test::parseInterfaceUrl(*line);
    EXPECT_EQ(test::exchange(url.port, test::pagePostRequest(url, "exit")).status, 200);
    EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
  }
}

}  // namespace
}  // namespace talmor
