#include "update/bundle_replacement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/running_launcher.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::pathExists;

// Relaunching ends the process, so it runs in a child process of a death test. The stand-in
// tools on PATH record what the relaunch started.
class RestartTest : public test::RunningLauncherTest {
 protected:
  RestartTest()
      : tools_(dir_.sub("bin"), {"open"}), path_("PATH", tools_.searchPath().c_str()) {}

  // Must stay declared before path_, which is built from tools_.searchPath().
  test::StandInTools tools_;
  test::ScopedEnv path_;
};

TEST_F(RestartTest, ClosesTheBrowserThenOpensTheBundleAgainAndExits) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  runFrom("Talmor 2.app/Contents/MacOS/Talmor");
  Result<std::shared_ptr<Process>> browser =
      Process::start(Command{"sleep", {"sleep", "30"}, "", true});
  ASSERT_TRUE(browser.ok());

  const int64_t before = test::wallNanos();
  EXPECT_EXIT(restartSelf([&] { browser.value()->kill(); }), testing::ExitedWithCode(0), "");
  // The callback ran in the forked child, but the sleep belongs to this process, so the parent can
  // still collect the signal that ended it.
  EXPECT_EQ(browser.value()->wait().text(), "signal: killed");
  ASSERT_TRUE(tools_.waitForRun("open"));
  EXPECT_EQ(tools_.arguments("open"),
            (std::vector<std::string>{"-n", dir_.sub("Talmor 2.app"), "--args", "--updated"}));
  // At least 0.7 s must pass between the call and the start of open; counting begins before the
  // fork.
  EXPECT_GE(tools_.startedAtNanos("open") - before, 700'000'000);
}

TEST_F(RestartTest, ExitsWithStatusOneWhenOpenCannotStart) {
  GTEST_FLAG_SET(death_test_style, "fast");
  runFrom("Talmor.app/Contents/MacOS/Talmor");
  test::ScopedEnv emptyPath("PATH", dir_.sub("nothing-here").c_str());
  EXPECT_EXIT(restartSelf([] {}), testing::ExitedWithCode(1), "");
}

TEST_F(RestartTest, WithoutABundleNothingHappens) {
  runFrom("bin/Talmor");
  bool closed = false;
  // Called without a death test: restartSelf has to return here, and before it runs the callback.
  EXPECT_EQ(restartSelf([&] { closed = true; }).text(), "no bundle");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(tools_.ran("open"));
}

class CleanupUpdateTest : public test::RunningLauncherTest {};

TEST_F(CleanupUpdateTest, RemovesTheOldBundleInTheBackground) {
  runFrom("Talmor.app/Contents/MacOS/Talmor");
  test::writeTestFile(dir_.sub("Talmor.app.old/Contents/MacOS/Talmor"), "old", 0755);
  cleanupUpdate();
  // Waits at most 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500 && pathExists(dir_.sub("Talmor.app.old")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(pathExists(dir_.sub("Talmor.app.old")));
  EXPECT_TRUE(pathExists(dir_.sub("Talmor.app/Contents/MacOS/Talmor")));
}

}  // namespace
}  // namespace talmor
