// The interface mode of the real (test) launcher process: printed URL, browser window,
// page, polls and the exit route.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "control/page_assets.h"
#include "support/interface_url.h"
#include "support/launcher_run.h"
#include "support/live_program.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;

// A HOME whose Applications folder holds a fake "Google Chrome" that writes its arguments and
// its process id, then `then`.
class BrowserHome {
 public:
  explicit BrowserHome(const std::string& then) {
    test::writeTestFile(home_.path() + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args.part\"\n"
                        "mv \"$HOME/args.part\" \"$HOME/args\"\necho $$ > \"$HOME/pid\"\n" +
                            then + "\n",
                        0755);
  }
  const std::string& path() const { return home_.path(); }
  std::string waitFor(const std::string& name) const {
    for (int i = 0; i < 1000 && !test::pathExists(home_.sub(name)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return test::readTestFile(home_.sub(name));
  }

 private:
  test::ScopedTempDir home_;
};

using Url = test::InterfaceUrl;

std::string pagePost(const Url& url, const std::string& route) {
  return test::pagePostRequest(url, route);
}

bool processGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(InterfaceModeTest, PersonalLauncherServesItsWindowAndEndsOnExit) {
  BrowserHome home("exec sleep 60");
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", home.path()}, {"TALMOR_TEST_PERSONAL", "yes"}, {"TALMOR_TEST_SYNC_BASES", ""}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  Url url = test::parseInterfaceUrl(*line);

  std::string folder = home.path() + "/Library/Application Support/Talmor";
  EXPECT_EQ(home.waitFor("args"),
            "--app=" + *line + "\n--user-data-dir=" + folder +
                "/window\n--window-size=1180,780\n--no-first-run\n--no-default-browser-check\n"
                "--disable-sync\n--disable-features=Translate\n--disable-extensions\n");
  pid_t browser = std::stoi(home.waitFor("pid"));

  test::RawReply page =
      test::exchange(url.port, test::controlRequest("GET", url.prefix, url.host));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<footer hidden>"), std::string::npos);
  EXPECT_EQ(test::exchange(url.port, test::controlRequest("GET", url.prefix,
                                                          "localhost:" + std::to_string(url.port)))
                .status,
            404);
  EXPECT_EQ(test::exchange(url.port, pagePost(url, "ping")).status, 204);
  test::RawReply progress = test::exchange(url.port, pagePost(url, "progress"));
  EXPECT_EQ(progress.body, "{\"dir\":\"" + folder + "\",\"pct\":-1,\"text\":\"\"}\n");

  auto asked = std::chrono::steady_clock::now();
  test::RawReply closing = test::exchange(url.port, pagePost(url, "exit"));
  EXPECT_EQ(closing.status, 200);
  EXPECT_EQ(closing.body, "Закрыто");
  EXPECT_EQ(launcher.waitExit(10s), 0) << launcher.err();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
  EXPECT_TRUE(processGone(browser));
  if (!processGone(browser)) ::kill(browser, SIGKILL);
  EXPECT_EQ(launcher.err(), "");
}

// A launcher stopped for longer than its idle limit (as a process is while the machine sleeps,
// or after SIGSTOP) does not count the pause as idle: it serves on after SIGCONT, and still
// ends after a real idle period.
TEST(InterfaceModeTest, APauseLongerThanTheIdleLimitIsNotIdleness) {
  BrowserHome home("exec sleep 60");
  // A hundred times faster: a tick of 100 ms, an idle limit of 1.5 s.
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", home.path()},
           {"TALMOR_TEST_PERSONAL", "yes"},
           {"TALMOR_TEST_SYNC_BASES", ""},
           {"TALMOR_TEST_WATCH_SPEED", "100"}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  Url url = test::parseInterfaceUrl(*line);
  pid_t browser = std::stoi(home.waitFor("pid"));
  EXPECT_EQ(test::exchange(url.port, pagePost(url, "ping")).status, 204);

  ASSERT_EQ(::kill(launcher.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::kill(launcher.pid(), SIGCONT), 0);
  EXPECT_EQ(launcher.waitExit(600ms), std::nullopt) << "the pause counted as idle time";
  EXPECT_EQ(test::exchange(url.port, test::controlRequest("GET", url.prefix, url.host)).status,
            200);

  auto served = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.waitExit(10s), 0) << launcher.err();
  EXPECT_GE(std::chrono::steady_clock::now() - served, 1500ms);
  EXPECT_TRUE(processGone(browser));
  if (!processGone(browser)) ::kill(browser, SIGKILL);
}

// A browser that hands the window to an already running instance ends at once; the launcher
// stays, and only the page, the watchdog or the exit route end it.
TEST(InterfaceModeTest, NonPersonalLauncherOutlivesABrowserThatEndsAtOnce) {
  BrowserHome home("exit 0");
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", home.path()}, {"TALMOR_TEST_PERSONAL", "no"}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  Url url = test::parseInterfaceUrl(*line);
  home.waitFor("pid");

  test::RawReply page =
      test::exchange(url.port, test::controlRequest("GET", url.prefix, url.host));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, pageHtml());
  EXPECT_EQ(test::exchange(url.port, pagePost(url, "progress")).body,
            "{\"dir\":\"\",\"pct\":-1,\"text\":\"\"}\n");
  test::RawReply status = test::exchange(url.port, pagePost(url, "status"));
  EXPECT_EQ(status.status, 503);
  EXPECT_GT(status.body.size(), 1u);
  EXPECT_EQ(status.body.back(), '\n');

  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(launcher.waitExit(0ms));
  EXPECT_EQ(test::exchange(url.port, pagePost(url, "ping")).status, 204);
  EXPECT_EQ(test::exchange(url.port, pagePost(url, "exit")).body, "Закрыто");
  EXPECT_EQ(launcher.waitExit(10s), 0) << launcher.err();
}

TEST(InterfaceModeTest, EveryStartDrawsANewSecret) {
  std::set<std::string> prefixes;
  for (int run = 0; run < 2; ++run) {
    BrowserHome home("exit 0");
    test::LiveProgram launcher = test::LiveProgram::testLauncher(
        {}, {{"HOME", home.path()}, {"TALMOR_TEST_PERSONAL", "no"}});
    std::optional<std::string> line = launcher.readLine(20s);
    ASSERT_TRUE(line) << launcher.err();
    prefixes.insert(test::parseInterfaceUrl(*line).prefix);
  }
  EXPECT_EQ(prefixes.size(), 2u);
}

TEST(InterfaceModeTest, AStartWithoutHomeAborts) {
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", test::kUnset}, {"TALMOR_TEST_PERSONAL", "no"}});
  EXPECT_EQ(launcher.readLine(20s), std::nullopt);
  EXPECT_EQ(launcher.waitExit(20s), 2);
  EXPECT_EQ(launcher.err(), "$HOME is not defined\n");
}

// The game folder moved to an external disk that is not plugged in: the terminal says so in
// words a player reads, before any window opens.
TEST(InterfaceModeTest, AGameFolderOnAMissingDiskAbortsWithASentence) {
  test::ScopedTempDir home;
  const std::string folder = home.sub("Library/Application Support/Talmor");
  test::writeTestFile(home.sub("Library/Application Support/.keep"), "");
  ASSERT_EQ(::symlink(home.sub("Volumes/Games/Talmor").c_str(), folder.c_str()), 0);
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", home.path()}, {"TALMOR_TEST_PERSONAL", "yes"}, {"TALMOR_TEST_SYNC_BASES", ""}});
  EXPECT_EQ(launcher.readLine(20s), std::nullopt);
  EXPECT_EQ(launcher.waitExit(20s), 2);
  EXPECT_EQ(launcher.err(), "Папка игры недоступна: " + folder +
                                " указывает на папку, которой нет (отключён внешний диск?)\n");
}

}  // namespace
}  // namespace talmor
