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

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(UpdateEndToEndTest, ThePageUpdatesTheBundleAndTheLauncherRelaunchesIt) {
  test::ScopedTempDir dir;
  const std::string bundle = dir.sub("Apps/Talmor.app");
  const std::string executable = bundle + "/Contents/MacOS/Talmor";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, executable);
  test::writeTestFile(bundle + ".old/Contents/MacOS/Talmor", "left from an earlier update");

  // A browser that keeps its window open until it is killed.
  const std::string home = dir.sub("home");
  test::writeTestFile(home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                      "#!/bin/sh\necho $$ > \"$HOME/browser.pid\"\nexec sleep 60\n", 0755);
  test::StandInTools tools(dir.sub("bin"), {"open", "xattr", "codesign"});

  test::UpdateMirror mirror;
  test::launcherPackage(test::arm64Fixture()).write(dir.sub("package.zip"));
  mirror.serve("/m/updates/Talmor-macOS.zip", test::readTestFile(dir.sub("package.zip")));
  mirror.serve("/m/updates/ready.json",
               R"({"version":6,"macos":{"sha256":")" + sum(dir.sub("package.zip")).digest + "\"}}",
               "application/json");

  test::LiveProgram launcher(executable, {},
                             {{"HOME", home},
                              {"PATH", tools.searchPath()},
                              {"TALMOR_TEST_PERSONAL", "yes"},
                              {"TALMOR_TEST_LAUNCHER_VERSION", "5"},
                              {"TALMOR_TEST_SYNC_BASES", mirror.url("/m/client/")},
                              {"TALMOR_TEST_CA_FILE", test::testTls().caFile}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  std::smatch url;
  ASSERT_TRUE(std::regex_match(*line, url, std::regex("http://(127\\.0\\.0\\.1:([0-9]+))(/.+/)")));
  const std::string host = url[1];
  const int port = std::stoi(url[2]);

  // The interface start clears away what an earlier update left.
  EXPECT_TRUE(eventually([&] { return !test::pathExists(bundle + ".old"); }));
  ASSERT_TRUE(eventually([&] { return test::pathExists(home + "/browser.pid"); }));
  const pid_t browser = std::stoi(test::readTestFile(home + "/browser.pid"));

  test::RawReply reply = test::exchange(
      port, test::controlRequest("POST", std::string(url[3]) + "update", host,
                                 {{"Origin", "http://" + host}, {"X-Talmor", "1"}}));
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "Лаунчер обновлён, перезапуск…");
  EXPECT_EQ(test::listFolder(dir.sub("Apps")), (Paths{"Talmor.app", "Talmor.app.old"}));
  EXPECT_EQ(test::readTestFile(executable), test::readTestFile(test::arm64Fixture()));

  EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
  ASSERT_TRUE(tools.waitForRun("open"));
  EXPECT_EQ(tools.arguments("open"), (Paths{"-n", bundle, "--args", "--updated"}));
  EXPECT_TRUE(eventually([&] { return ::kill(browser, 0) != 0; })) << "the window was closed";
  EXPECT_EQ(mirror.requests(),
            (Paths{"/m/updates/ready.json", "/m/updates/Talmor-macOS.zip"}));
}

}  // namespace
}  // namespace talmor
