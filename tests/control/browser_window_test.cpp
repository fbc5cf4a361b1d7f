/*
 * Checks how openBrowser picks a program and what it asks to have watched afterwards. Shell
 * scripts stand in for browsers and record their arguments, a fake platform supplies the candidate
 * list and home folder, and Watched collects the watcher requests. With an app window the started
 * process is kept and handed over for watching. With the default browser only an idle limit is
 * requested.
 */
#include "control/browser_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "control/window_state.h"
#include "control_test_support.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;

constexpr char kUrl[] = "http://127.0.0.1:4242/0123456789abcdef0123456789abcdef0123456789abcdef/";

// A script that writes its arguments, one a line, to `record` and then waits or ends.
std::string recordingScript(const std::string& record, const std::string& then = "exec sleep 30") {
  // The arguments go to a .part file that is then renamed, so once the record exists it is
  // complete.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" + record + ".part' '" +
         record + "'\n" + then + "\n";
}

std::string waitForFile(const std::string& path) {
  // Polls for up to 1000 times 10 ms, about ten seconds, because the script runs in another
  // process after openBrowser has returned.
  for (int i = 0; i < 1000 && !test::pathExists(path); ++i) std::this_thread::sleep_for(10ms);
  return test::readTestFile(path);
}

// Records what openBrowser asked the watchers to do.
struct Watched {
  std::shared_ptr<Process> browser;
  std::vector<std::chrono::seconds> idleLimits;

  // The callbacks hold a pointer to this object, so it must outlive every use of the watchers.
  WindowWatchers watchers() {
    WindowWatchers recorded;
    recorded.browserExit = [this](const std::shared_ptr<Process>& started) { browser = started; };
    recorded.idle = [this](std::chrono::seconds limit) { idleLimits.push_back(limit); };
    return recorded;
  }
};

class BrowserWindowTest : public ::testing::Test {
 protected:
  BrowserWindowTest() {
    fake_.home = home_.path();
    // A made-up name, so a test that falls through to the default browser by mistake does not open
    // a real one.
    fake_.defaultBrowser = "talmor-test-open";
  }

  std::string browserAt(const std::string& name) { return dir_.sub(name); }

  test::WindowStateGuard window_;
  test::ScopedTempDir home_;
  test::ScopedTempDir dir_;
  test::FakePlatform fake_;
};

TEST_F(BrowserWindowTest, StartsTheFirstRegularFileAsAnAppWindow) {
  std::filesystem::create_directories(browserAt("folder"));
  test::writeTestFile(browserAt("not-executable"), recordingScript(dir_.sub("wrong")), 0644);
  test::writeTestFile(browserAt("real"), recordingScript(dir_.sub("args")), 0755);
  ASSERT_EQ(::symlink(browserAt("real").c_str(), browserAt("link").c_str()), 0);
  test::writeTestFile(browserAt("later"), recordingScript(dir_.sub("wrong")), 0755);
  // The first four candidates are each unusable in a different way. The link leads to a real
  // executable and is accepted, and the one after it must not be tried.
  fake_.browsers = {browserAt("missing"), browserAt("folder"), browserAt("not-executable"),
                    browserAt("dangling"), browserAt("link"), browserAt("later")};
  ASSERT_EQ(::symlink(browserAt("nowhere").c_str(), browserAt("dangling").c_str()), 0);
  ScopedPlatform platform(fake_);

  Watched watched;
  EXPECT_EQ(openBrowser(kUrl, watched.watchers()), Error());
  EXPECT_EQ(waitForFile(dir_.sub("args")),
            std::string("--app=") + kUrl + "\n--user-data-dir=" + home_.path() +
                "/Library/Application Support/Talmor/window\n--window-size=1180,780\n"
                "--no-first-run\n--no-default-browser-check\n--disable-sync\n"
                "--disable-features=Translate\n--disable-extensions\n");
  // Both the non-executable script and the later candidate would write this record if they were
  // started.
  EXPECT_FALSE(test::pathExists(dir_.sub("wrong")));
  ASSERT_NE(windowState().browser, nullptr);
  EXPECT_EQ(watched.browser, windowState().browser);
  // An app window gets 150 seconds of idle time, against 600 when the default browser shows the
  // page.
  EXPECT_EQ(watched.idleLimits, std::vector<std::chrono::seconds>{150s});
}

TEST_F(BrowserWindowTest, WithoutProfileFolderTheDefaultBrowserOpensTheUrl) {
  test::writeTestFile(browserAt("chrome"), recordingScript(dir_.sub("wrong")), 0755);
  test::writeTestFile(dir_.sub("bin/talmor-test-open"), recordingScript(dir_.sub("opened"), ""),
                      0755);
  fake_.browsers = {browserAt("chrome")};
  // The app window keeps its profile under the home folder, so without a home the usable browser
  // in the list is passed over.
  fake_.home.reset();
  ScopedPlatform platform(fake_);
  // The new folder goes in front of the existing PATH, because the script itself still needs to
  // find mv.
  test::ScopedEnv path("PATH", (dir_.sub("bin") + ":" + std::getenv("PATH")).c_str());

  Watched watched;
  EXPECT_EQ(openBrowser(kUrl, watched.watchers()), Error());
  EXPECT_EQ(waitForFile(dir_.sub("opened")), std::string(kUrl) + "\n");
  EXPECT_FALSE(test::pathExists(dir_.sub("wrong")));
  // No process is kept for the default browser, so the idle limit is the only watch requested.
  EXPECT_EQ(windowState().browser, nullptr);
  EXPECT_EQ(watched.browser, nullptr);
  EXPECT_EQ(watched.idleLimits, std::vector<std::chrono::seconds>{600s});
}

TEST_F(BrowserWindowTest, FailsOnlyWhenTheDefaultBrowserCannotStart) {
  fake_.browsers = {browserAt("missing")};
  fake_.defaultBrowser = "talmor-no-such-opener";
  ScopedPlatform platform(fake_);
  Watched watched;
  // The reason comes from strerror, so the comparison follows the wording of the system that runs
  // the test.
  EXPECT_EQ(openBrowser(kUrl, watched.watchers()),
            Error(std::string("fork/exec talmor-no-such-opener: ") + std::strerror(ENOENT)));
  // The idle limit is requested even though the start failed.
  EXPECT_EQ(watched.idleLimits, std::vector<std::chrono::seconds>{600s});
}

}  // namespace
}  // namespace talmor
