// What the programs the launcher starts inherit from it: the three standard streams and
// nothing else, whatever the launcher holds open at that moment (the page's connections, a
// pooled mirror connection, descriptors a library opened without close-on-exec).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "control/browser_window.h"
#include "control/control_server.h"
#include "control/http_service.h"
#include "control_test_support.h"
#include "core/digest.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/descriptor_probe.h"
#include "support/fake_platform.h"
#include "support/interface_url.h"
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

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Descriptors that any program started from here would inherit but for the launcher's own
// limit: a file, a socket pair, and the accepted end of a live control connection.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    file_ = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(file_, 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  ~LeakyDescriptors() {
    ::close(file_);
    ::close(pair_[0]);
    ::close(pair_[1]);
  }

 private:
  int file_ = -1;
  int pair_[2] = {-1, -1};
};

TEST(ChildDescriptorsTest, EveryStartInTheLauncherGivesOnlyTheStandardStreams) {
  test::WindowStateGuard window;
  ScopedSettings build(test::buildSettings(true));
  test::ScopedTempDir dir;
  LeakyDescriptors leaky;

  // The control server on a real port, the game run through the real run-and-wait, while a
  // persistent connection of the page stays open beside the play request.
  ControlActions actions = test::unexpectedActions();
  const std::string client = dir.sub("client");
  test::writeTestFile(client, test::descriptorProbeScript(dir.sub("client.fds")), 0755);
  actions.localClient = [&](const std::string&) -> Result<Command> {
    return Command{client, {client, "connect"}, dir.path(), false};
  };
  actions.runAndWait = runAndWait;
  std::unique_ptr<ControlServer> server;
  HttpService service([&](const ControlRequest& request) { return server->handle(request); });
  Result<int> port = service.listenLoopback();
  ASSERT_TRUE(port.ok()) << port.error().text();
  test::InterfaceUrl url{port.value(), "127.0.0.1:" + std::to_string(port.value()),
                         test::kPrefix};
  server = std::make_unique<ControlServer>(
      ControlContext{url.host, url.prefix, "http://" + url.host, dir.path(), dir.path()},
      actions);
  Error served;
  std::thread serving([&] { served = service.serve(); });

  test::RawConnection page(url.port);
  ASSERT_TRUE(page.send(test::pagePostRequest(url, "ping", true)));
  EXPECT_EQ(page.receive().status, 204);
  test::RawReply played = test::exchange(url.port, test::pagePostRequest(url, "play"));
  EXPECT_EQ(played.body, "Игра закрыта");
  EXPECT_EQ(test::probedDescriptors(dir.sub("client.fds")), "0 1 2");

  // The client started without waiting, as --play does.
  const std::string started = dir.sub("started");
  test::writeTestFile(started, test::descriptorProbeScript(dir.sub("started.fds")), 0755);
  Result<std::shared_ptr<Process>> process = Process::start({started, {started}, "", false});
  ASSERT_TRUE(process.ok()) << process.error().text();
  EXPECT_EQ(process.value()->wait(), Error());
  EXPECT_EQ(test::probedDescriptors(dir.sub("started.fds")), "0 1 2");

  // The default browser's command.
  test::FakePlatform fake;
  fake.home = dir.sub("home");
  fake.defaultBrowser = dir.sub("opener");
  test::writeTestFile(fake.defaultBrowser, test::descriptorProbeScript(dir.sub("opener.fds")),
                      0755);
  {
    ScopedPlatform platform(fake);
    WindowWatchers quiet;
    quiet.browserExit = [](const std::shared_ptr<Process>&) {};
    quiet.idle = [](std::chrono::seconds) {};
    EXPECT_EQ(openBrowser("http://" + url.host + url.prefix, quiet), Error());
  }
  EXPECT_EQ(test::probedDescriptors(dir.sub("opener.fds")), "0 1 2");

  service.stop();
  serving.join();
  EXPECT_EQ(served, Error());
}

// The real launcher, updating itself from a bundle: its app window, xattr, codesign and the
// relaunch's open each start while the launcher holds the page's connections and a pooled
// mirror connection; the launcher's own listener and connections are close-on-exec.
TEST(ChildDescriptorsTest, TheLaunchersChildrenInheritNothingOfItsConnections) {
  test::ScopedTempDir dir;
  const std::string bundle = dir.sub("Apps/Talmor.app");
  const std::string executable = bundle + "/Contents/MacOS/Talmor";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(TALMOR_TEST_LAUNCHER_PATH, executable);

  const std::string home = dir.sub("home");
  test::writeTestFile(home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                      test::descriptorProbeScript(home + "/browser.fds", "exec sleep 60"), 0755);
  test::StandInTools tools(dir.sub("bin"), {"open", "codesign"});
  // xattr holds the update until the test has looked at the launcher's descriptors.
  const std::string release = dir.sub("xattr.release");
  test::writeTestFile(dir.sub("bin/xattr"),
                      test::descriptorProbeScript(
                          dir.sub("bin/xattr.fds"),
                          "n=0; while [ ! -e '" + release + "' ] && [ $n -lt 1500 ]; do "
                          "sleep 0.02; n=$((n + 1)); done"),
                      0755);

  test::UpdateMirror mirror;
  test::serveLauncherUpdate(mirror, dir.sub("package.zip"), 6);

  test::LiveProgram launcher(
      executable, {}, test::selfUpdatingLauncherEnvironment(mirror, home, tools.searchPath()));
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  const test::InterfaceUrl url = test::parseInterfaceUrl(*line);
  EXPECT_EQ(test::probedDescriptors(home + "/browser.fds"), "0 1 2");

  test::RawConnection page(url.port);
  ASSERT_TRUE(page.send(test::pagePostRequest(url, "ping", true)));
  EXPECT_EQ(page.receive().status, 204);
  // The listener and the accepted connection are close-on-exec from the start.
  EXPECT_GE(test::socketCount(launcher.pid()), 2);
  EXPECT_EQ(test::inheritableDescriptors(launcher.pid()), std::vector<std::string>{});
  test::RawConnection updating(url.port);
  ASSERT_TRUE(updating.send(test::pagePostRequest(url, "update")));

  ASSERT_EQ(test::probedDescriptors(dir.sub("bin/xattr.fds"), 30), "0 1 2") << launcher.err();
  // The listener, both page connections and the mirror connection at least.
  EXPECT_GE(test::socketCount(launcher.pid()), 4);
  test::writeTestFile(release, "");

  EXPECT_EQ(updating.receive().status, 202);
  EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
  ASSERT_TRUE(tools.waitForRun("open"));
  EXPECT_EQ(tools.descriptors("codesign"), "0 1 2");
  EXPECT_EQ(tools.descriptors("open"), "0 1 2");
}

}  // namespace
}  // namespace talmor
