/*
 * Checks the two watchers that can end the launcher: watchPage, when requests stop coming, and
 * watchBrowserExit, when the browser process ends. Both work on the shared windowState(), where
 * the tests set the browser, the last activity and the restarting flag. An Ends supplies the end
 * callback, which counts instead of ending the process, so the watchers return and can be timed or
 * joined.
 */
#include "control/idle_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "control/window_state.h"
#include "control_test_support.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Watch times of a few dozen milliseconds, with an end that is only counted.
struct Ends {
  // Atomic because end may run on a watcher's thread while the test reads; a status of -1 means
  // that end was not called.
  std::atomic<int> count{0};
  std::atomic<int> status{-1};
  // The callback keeps a pointer to this object, so an Ends must outlive the watcher that uses it.
  WatchTimes times(std::chrono::nanoseconds period, std::chrono::nanoseconds shortestRun = 8s) {
    WatchTimes shortened;
    shortened.period = period;
    shortened.shortestRun = shortestRun;
    shortened.end = [this](int code) {
      status.store(code);
      count.fetch_add(1);
    };
    return shortened;
  }
};

std::shared_ptr<Process> startProcess(const std::string& script) {
  Result<std::shared_ptr<Process>> started = Process::start({"/bin/sh", {"sh", "-c", script}, "", false});
  EXPECT_TRUE(started.ok());
  return started.ok() ? started.value() : nullptr;
}

class IdleWatchdogTest : public ::testing::Test {
 protected:
  test::WindowStateGuard window_;
};

TEST_F(IdleWatchdogTest, EndsOncePastTheLimitAndKillsTheBrowser) {
  // exec puts sleep in the shell's place, so the kill hits the sleeping process itself.
  windowState().browser = startProcess("exec sleep 30");
  windowState().lastActivity.store(awakeSinceStart());
  Ends ends;
  auto from = Clock::now();
  watchPage(300ms, ends.times(50ms));
  auto took = Clock::now() - from;
  EXPECT_EQ(ends.count.load(), 1);
  EXPECT_EQ(ends.status.load(), 0);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(windowState().browser->wait(), Error("signal: killed"));
}

TEST_F(IdleWatchdogTest, RequestsKeepTheLauncherAlive) {
  std::atomic<bool> polling{true};
  std::thread page([&] {
    while (polling.load()) {
      windowState().lastActivity.store(awakeSinceStart());
      std::this_thread::sleep_for(20ms);
    }
  });
  Ends ends;
  std::thread watchdog([&] { watchPage(200ms, ends.times(25ms)); });
  // Four times the limit of 200 ms, with activity refreshed every 20 ms.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(ends.count.load(), 0);
  polling.store(false);
  // Once the page thread is joined, lastActivity stays fixed, so the age checked below is that of
  // its last store.
  page.join();
  watchdog.join();
  EXPECT_EQ(ends.count.load(), 1);
  EXPECT_GT(awakeSinceStart() - windowState().lastActivity.load(),
            std::chrono::nanoseconds(200ms).count());
}

TEST_F(IdleWatchdogTest, ARelaunchUnderWayIsNeverEnded) {
  windowState().restarting.store(true);
  Ends ends;
  // With a limit of zero only the restarting flag holds the end back; 300 ms leaves room for many
  // ticks of 20 ms.
  std::thread watchdog([&] { watchPage(0ms, ends.times(20ms)); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ends.count.load(), 0);
  windowState().restarting.store(false);
  watchdog.join();
  EXPECT_EQ(ends.count.load(), 1);
}

// The relaunch's close raises the flag before the browser dies, so the exit watcher, which
// sees that death at once, leaves the launcher to the relaunch.
TEST_F(IdleWatchdogTest, ClosingForARelaunchKillsTheBrowserWithoutEndingTheLauncher) {
  windowState().browser = startProcess("exec sleep 30");
  Ends ends;
  // A shortest run of zero rules out the other reason for not ending, a browser that lived too
  // briefly.
  std::thread watcher([&] { watchBrowserExit(windowState().browser, ends.times(10s, 0s)); });
  closeWindowForRelaunch();
  watcher.join();
  EXPECT_TRUE(windowState().restarting.load());
  EXPECT_EQ(windowState().browser->wait(), Error("signal: killed"));
  EXPECT_EQ(ends.count.load(), 0);

  windowState().browser.reset();  // without a window there is nothing to close
  closeWindow();
  closeWindowForRelaunch();
}

TEST_F(IdleWatchdogTest, BrowserExitEndsTheLauncherOnlyAfterALongRun) {
  struct Case {
    const char* script;
    std::chrono::milliseconds shortestRun;
    bool restarting;
    int ends;
  };
  // A run shorter than shortestRun does not end the launcher: "exit 0" is over long before 2000
  // ms, while 0.3 s exceeds 100 ms. The last row runs long enough, but the flag prevents the end.
  for (const Case& each : {Case{"exit 0", 2000ms, false, 0}, Case{"sleep 0.3", 100ms, false, 1},
                           Case{"sleep 0.3; exit 3", 100ms, false, 1},
                           Case{"sleep 0.3", 100ms, true, 0}}) {
    SCOPED_TRACE(each.script);
    windowState().restarting.store(each.restarting);
    Ends ends;
    watchBrowserExit(startProcess(each.script), ends.times(10s, each.shortestRun));
    EXPECT_EQ(ends.count.load(), each.ends);
    // The launcher ends with 0 even where the browser exited with 3.
    if (each.ends > 0) EXPECT_EQ(ends.status.load(), 0);
  }
}

}  // namespace
}  // namespace talmor
