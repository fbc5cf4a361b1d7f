// The self-update of a real launcher process running from an application bundle, driven
// through the page's update route against a loopback update mirror.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/digest.h"
#include "support/live_program.h"
#include "support/raw_http.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"
#include "support/update_mirror.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// Polls for about 10 s (1000 × 10 ms) plus the time the condition takes. The check after the loop
// still catches a change during the last sleep. A timeout returns false and leaves the failure to
// the caller.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A HOME whose app-window browser keeps its window open until it is killed.
std::string browserHome(const test::ScopedTempDir& dir) {
  const std::string home = dir.sub("home");
  // The script writes its own process id and then replaces itself with sleep through exec. The id
  // stays the same, so the recorded number is that of the process holding the window open.
  test::writeTestFile(home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                      "#!/bin/sh\necho $$ > \"$HOME/browser.pid\"\nexec sleep 60\n", 0755);
  return home;
}

struct Interface {
  std::string host;
  int port = 0;
  std::string prefix;
};

Interface interfaceOf(const std::string& line) {
  std::smatch url;
  if (!std::regex_match(line, url, std::regex("http://(127\\.0\\.0\\.1:([0-9]+))(/.+/)"))) {
    ADD_FAILURE() << "not an interface URL: " << line;
    return {};
  }
  return {url[1], std::stoi(url[2]), url[3]};
}

// The prefix already ends in a slash, so the route is given without one: "/abc/" and "update" make
// "/abc/update". The Origin is built from the same host and port the page was served from.
test::RawReply pagePost(const Interface& page, const std::string& route) {
  return test::exchange(page.port,
                        test::controlRequest("POST", page.prefix + route, page.host,
                                             {{"Origin", "http://" + page.host}, {"X-Talmor", "1"}}));
}

TEST(UpdateEndToEndTest, ThePageUpdatesTheBundleAndTheLauncherRelaunchesIt) {
  test::ScopedTempDir dir;
  const std::string bundle = dir.sub("Apps/Talmor.app");
  const std::string executable = bundle + "/Contents/MacOS/Talmor";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, executable);
  test::writeTestFile(bundle + ".old/Contents/MacOS/Talmor", "left from an earlier update");

  const std::string home = browserHome(dir);
  test::StandInTools tools(dir.sub("bin"), {"open", "xattr", "codesign"});

  test::UpdateMirror mirror;
  test::serveLauncherUpdate(mirror, dir.sub("package.zip"), 6);

  test::LiveProgram launcher(
      executable, {}, test::selfUpdatingLauncherEnvironment(mirror, home, tools.searchPath()));
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  const Interface page = interfaceOf(*line);

  // What an earlier update left stays as the way back until the launcher has served its page.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(test::pathExists(bundle + ".old/Contents/MacOS/Talmor"));
  // Fetching the page is the step that lets the cleanup begin, so this request must come after the
  // check that the old bundle is still there.
  EXPECT_EQ(test::exchange(page.port, test::controlRequest("GET", page.prefix, page.host, {}))
                .status,
            200);
  // Waiting for the earlier .old folder to vanish also matters further down: a .old folder seen
  // after the update can then only be the bundle that was just replaced.
  EXPECT_TRUE(eventually([&] { return !test::pathExists(bundle + ".old"); }));
  // The id has to be read before the update is requested, because the relaunch closes the window.
  // The assertion stops the test here if the file never appears.
  ASSERT_TRUE(eventually([&] { return test::pathExists(home + "/browser.pid"); }));
  const pid_t browser = std::stoi(test::readTestFile(home + "/browser.pid"));

  // The answer arrives while the old launcher is still running, so the swap can be checked on disk
  // before its exit is awaited.
  test::RawReply reply = pagePost(page, "update");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "Лаунчер обновлён, перезапуск…");
  EXPECT_EQ(test::listFolder(dir.sub("Apps")), (Paths{"Talmor.app", "Talmor.app.old"}));
  // The executable at the bundle path is now the one from the package, byte for byte.
  EXPECT_EQ(test::readTestFile(executable), test::readTestFile(test::arm64Fixture()));

  EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
  ASSERT_TRUE(tools.waitForRun("open"));
  EXPECT_EQ(tools.arguments("open"), (Paths{"-n", bundle, "--args", "--updated"}));
  // Signal 0 is not delivered; it only tests whether the process exists. Polling allows for the
  // moment a killed process remains until it is collected.
  EXPECT_TRUE(eventually([&] { return ::kill(browser, 0) != 0; })) << "the window was closed";
  EXPECT_EQ(mirror.requests(),
            (Paths{"/m/updates/ready.json", "/m/updates/Talmor-macOS.zip"}));
}

// A launcher copied into a "DE Vorida" folder and started with --moved= removes the first copy
// it was made from, in the background of its interface.
TEST(UpdateEndToEndTest, AMovedLauncherRemovesItsFirstCopy) {
  test::ScopedTempDir dir;
  const std::string first = dir.sub("Downloads/Talmor");
  const std::string moved = dir.sub("Downloads/DE Vorida/Talmor");
  std::filesystem::create_directories(dir.sub("Downloads/DE Vorida"));
  std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, first);
  // Both files are copies of one executable, which gives the equal bytes the removal asks for.
  std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, moved);

  test::LiveProgram launcher(moved, {"--moved=" + first},
                             {{"HOME", browserHome(dir)},
                              {"TALMOR_TEST_PERSONAL", "yes"},
                              {"TALMOR_TEST_SYNC_BASES", ""}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  // Polled, because the interface line may be printed before the background removal is done.
  EXPECT_TRUE(eventually([&] { return !test::pathExists(first); }));
  EXPECT_TRUE(test::pathExists(moved));
  // Ends the launcher through its own page, so that the exit status shows a normal end and no
  // process is left behind.
  EXPECT_EQ(pagePost(interfaceOf(*line), "exit").status, 200);
  EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
}

}  // namespace
}  // namespace talmor
