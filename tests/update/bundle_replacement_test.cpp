#include "update/bundle_replacement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "control/window_state.h"
#include "platform/process.h"
#include "support/fake_platform.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::pathExists;
using test::ScopedTempDir;

class BundlePathTest : public testing::Test {
 protected:
  BundlePathTest() : scoped_(fake_) { fake_.startFolder = dir_.path(); }

  // Makes an executable file at <tmp>/<relative> and reports it as the own path.
  std::string runFrom(const std::string& relative) {
    test::writeTestFile(dir_.sub(relative), "exe", 0755);
    fake_.executable = dir_.sub(relative);
    return dir_.sub(relative);
  }

  ScopedTempDir dir_;
  test::FakePlatform fake_;
  ScopedPlatform scoped_;
};

TEST_F(BundlePathTest, FindsTheBundleThreeLevelsAboveTheExecutable) {
  const struct {
    const char* executable;
    const char* bundle;  // relative to <tmp>; "" for none
  } cases[] = {
      {"Applications/Talmor.app/Contents/MacOS/Talmor", "Applications/Talmor.app"},
      {"Talmor 2.app/Contents/MacOS/Talmor", "Talmor 2.app"},
      {"Talmor.app/Other/MacOS/Talmor", "Talmor.app"},
      {"Talmor.app/Contents/macos/Talmor", ""},
      {"Talmor.APP/Contents/MacOS/Talmor", ""},
      {"Talmor.app/MacOS/Talmor", ""},
      {"Talmor.app/Contents/Talmor", ""},
      {"bin/Talmor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    runFrom(c.executable);
    EXPECT_EQ(bundlePath(), *c.bundle ? dir_.sub(c.bundle) : "");
  }
}

TEST_F(BundlePathTest, SelfPathIsAbsoluteWithLinksResolved) {
  const std::string real = runFrom("Real.app/Contents/MacOS/Talmor");
  std::filesystem::create_directory_symlink(dir_.sub("Real.app"), dir_.sub("Link.app"));

  fake_.executable = "Link.app/Contents/MacOS/Talmor";  // relative to the start-up folder
  EXPECT_EQ(selfPath().value(), real);
  EXPECT_EQ(bundlePath(), dir_.sub("Real.app"));

  fake_.startFolder.reset();
  EXPECT_EQ(selfPath().error().text(), "Не удалось определить путь к лаунчеру");
  fake_.executable.reset();
  EXPECT_EQ(selfPath().error().text(), "Не удалось определить путь к лаунчеру");
  EXPECT_EQ(bundlePath(), "");
  fake_.executable = dir_.sub("missing/Talmor");
  EXPECT_EQ(selfPath().error().text(),
            "realpath " + dir_.sub("missing/Talmor") + ": No such file or directory");
}

TEST(RemoveLaterTest, StopsOnceThePathIsGone) {
  ScopedTempDir dir;
  test::writeTestFile(dir.sub("tree/a/b"), "x");
  removeLater(dir.sub("tree"), true);
  EXPECT_FALSE(pathExists(dir.sub("tree")));
  removeLater(dir.sub("tree"), true);  // already gone: one attempt, no wait
  removeLater(dir.sub("file"), false);

  // A folder that is still in use empties out a little later: the removal keeps trying.
  test::writeTestFile(dir.sub("busy/file"), "x");
  std::thread emptier([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::filesystem::remove(dir.sub("busy/file"));
  });
  removeLater(dir.sub("busy"), false);
  emptier.join();
  EXPECT_FALSE(pathExists(dir.sub("busy")));
}

TEST(RemoveLaterTest, GivesUpInSilenceAfterTwentyTries) {
  ScopedTempDir dir;
  test::writeTestFile(dir.sub("busy/file"), "x");
  const auto start = std::chrono::steady_clock::now();
  removeLater(dir.sub("busy"), false);  // a single removal cannot take a folder with contents
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19 * 500));
  EXPECT_TRUE(pathExists(dir.sub("busy/file")));
}

// Relaunching ends the process, so it runs in a child process of a death test. The stand-in
// tools on PATH record what the relaunch started.
class RestartTest : public BundlePathTest {
 protected:
  RestartTest()
      : tools_(dir_.sub("bin"), {"open"}), path_("PATH", tools_.searchPath().c_str()) {}
  ~RestartTest() override {
    windowState().browser.reset();
    windowState().restarting.store(false);
  }

  test::StandInTools tools_;
  test::ScopedEnv path_;
};

TEST_F(RestartTest, ClosesTheBrowserThenOpensTheBundleAgainAndExits) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  runFrom("Talmor 2.app/Contents/MacOS/Talmor");
  Result<std::shared_ptr<Process>> browser =
      Process::start(Command{"sleep", {"sleep", "30"}, "", true});
  ASSERT_TRUE(browser.ok());
  windowState().browser = browser.value();

  const int64_t before = test::wallNanos();
  EXPECT_EXIT(restartSelf(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(browser.value()->wait().text(), "signal: killed");
  ASSERT_TRUE(tools_.waitForRun("open"));
  EXPECT_EQ(tools_.arguments("open"),
            (std::vector<std::string>{"-n", dir_.sub("Talmor 2.app"), "--args", "--updated"}));
  EXPECT_GE(tools_.startedAtNanos("open") - before, 700'000'000);
}

TEST_F(RestartTest, ExitsWithStatusOneWhenOpenCannotStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  runFrom("Talmor.app/Contents/MacOS/Talmor");
  test::ScopedEnv emptyPath("PATH", dir_.sub("nothing-here").c_str());
  EXPECT_EXIT(restartSelf(), testing::ExitedWithCode(1), "");
}

TEST_F(RestartTest, WithoutABundleNothingHappens) {
  runFrom("bin/Talmor");
  Result<std::shared_ptr<Process>> browser =
      Process::start(Command{"sleep", {"sleep", "30"}, "", true});
  ASSERT_TRUE(browser.ok());
  windowState().browser = browser.value();

  EXPECT_EQ(restartSelf().text(), "no bundle");
  EXPECT_FALSE(windowState().restarting.load());
  EXPECT_FALSE(tools_.ran("open"));
  browser.value()->kill();
  EXPECT_EQ(browser.value()->wait().text(), "signal: killed");  // it was still running
}

TEST_F(BundlePathTest, CleanupRemovesTheOldBundleInTheBackground) {
  runFrom("Talmor.app/Contents/MacOS/Talmor");
  test::writeTestFile(dir_.sub("Talmor.app.old/Contents/MacOS/Talmor"), "old", 0755);
  cleanupUpdate();
  for (int i = 0; i < 500 && pathExists(dir_.sub("Talmor.app.old")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pathExists(dir_.sub("Talmor.app.old")));
  EXPECT_TRUE(pathExists(dir_.sub("Talmor.app/Contents/MacOS/Talmor")));
}

}  // namespace
}  // namespace talmor
