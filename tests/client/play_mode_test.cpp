// The --play mode end to end, and the start of a client command. The client fixtures are real
// arm64 Mach-O files, which cannot run on this system: a complete client passes every check and
// then fails at the start with the system's exec error. Starting a runnable program through the
// same start function is shown separately with a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "client/client_folder.h"
#include "client/local_client.h"
#include "core/settings.h"
#include "support/launcher_run.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

class PlayModeTest : public ::testing::Test {
 protected:
  std::string gameFolder() const { return home_.sub("Library/Application Support/Talmor"); }

  test::LauncherRun play(const std::string& personal = "yes", const std::string& syncBases = "") {
    return test::runTestLauncher({"--play"}, {{"HOME", home_.path()},
                                              {"TALMOR_TEST_PERSONAL", personal},
                                              {"TALMOR_TEST_SYNC_BASES", syncBases},
                                              {"TALMOR_TEST_SERVER_IP", "127.0.0.9"}});
  }

  test::ScopedTempDir home_;
};

TEST_F(PlayModeTest, FailedCheckEndsWithItsText) {
  const std::string missing =
      "Нужен комплект DaZedi для macOS с Data и fonts в " + gameFolder() + "/DaZedi\n";
  test::LauncherRun run = play();
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, missing);
  EXPECT_EQ(run.out, "");

  // A synchronisation pass that fails is ignored; the local check still decides.
  run = play("yes", "https://127.0.0.1:1/client/");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, missing);

  test::ClientFolder client(gameFolder(), "main-x86_64");
  run = play();
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "Требуется Mac с процессором Apple (M1 и новее)\n");

  client.installExecutable("main-arm64");
  client.approve("");
  run = play();
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "Клиент не подтверждён или изменён. Запуск отменён.\n");
}

TEST_F(PlayModeTest, GameFolderThatCannotBeMadeEndsTheRun) {
  test::writeTestFile(home_.sub("Library"), "not a folder");
  test::LauncherRun run = play();
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "mkdir " + home_.sub("Library") + ": Not a directory\n");
}

TEST_F(PlayModeTest, CompleteClientReachesTheStart) {
  test::ClientFolder client(gameFolder());
  test::LauncherRun run = play();
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "fork/exec " + client.executable() + ": Exec format error\n");
  EXPECT_EQ(run.out, "");
}

// A relative home still names the same folder once the client's start has changed into the
// client's own folder, and a home with a closing slash shows no doubled one.
TEST_F(PlayModeTest, RelativeOrSlashEndedHomeNamesOneAbsoluteFolder) {
  const std::string folder = home_.sub("h2/Library/Application Support/Talmor");
  const std::map<std::string, std::string> relative = {
      {"HOME", "h2"}, {"TALMOR_TEST_PERSONAL", "yes"}, {"TALMOR_TEST_SYNC_BASES", ""}};
  test::LauncherRun run =
      test::runProgram(TALMOR_TEST_LAUNCHER_PATH, {"--play"}, relative, home_.path());
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "Нужен комплект DaZedi для macOS с Data и fonts в " + folder + "/DaZedi\n");

  test::ClientFolder client(folder);
  run = test::runProgram(TALMOR_TEST_LAUNCHER_PATH, {"--play"}, relative, home_.path());
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "fork/exec " + client.executable() + ": Exec format error\n");

  run = test::runTestLauncher({"--play"}, {{"HOME", home_.sub("h2/")},
                                           {"TALMOR_TEST_PERSONAL", "yes"},
                                           {"TALMOR_TEST_SYNC_BASES", ""}});
  EXPECT_EQ(run.err, "fork/exec " + client.executable() + ": Exec format error\n");
}

TEST_F(PlayModeTest, NonPersonalBuildDoesNothing) {
  test::ClientFolder client(gameFolder());
  std::filesystem::remove_all(home_.sub("Library"));
  test::LauncherRun run = play("no");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_FALSE(test::pathExists(home_.sub("Library")));  // not even the game folder was made
}

// The launcher starts the client and goes on without waiting: the script below stays blocked
// until the test, after start() has returned, lets it finish.
TEST(ClientStartTest, StartedCommandRunsOnWithoutTheLauncherWaiting) {
  test::ScopedTempDir temp;
  Settings changed = settings();
  changed.serverIP = "127.0.0.9";
  ScopedSettings active(changed);
  test::ClientFolder client(temp.sub("game"));
  Result<Command> command = localClient(client.root());
  ASSERT_TRUE(command.ok()) << command.error().text();

  const std::string record = temp.sub("record");
  const std::string release = temp.sub("release");
  const std::string script = temp.sub("client.sh");
  test::writeTestFile(script,
                      "#!/bin/sh\n"
                      "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      "{ pwd; echo \"$@\"; echo \"$TALMOR_START_MARK\"; echo \"$stdio\"; }"
                      " > '" +
                          record +
                          "'\n"
                          "n=0\n"
                          "while [ ! -e '" +
                          release +
                          "' ] && [ $n -lt 1000 ]; do\n"
                          "  sleep 0.02; n=$((n + 1))\n"
                          "done\n"
                          "echo finished >> '" +
                          record + "'\n",
                      0755);
  command.value().program = script;
  command.value().args[0] = script;
  test::ScopedEnv mark("TALMOR_START_MARK", "inherited");

  Result<std::shared_ptr<Process>> started = Process::start(command.value());
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(test::readTestFile(record).find("finished"), std::string::npos);
  test::writeTestFile(release, "");
  EXPECT_TRUE(started.value()->wait().ok());
  EXPECT_EQ(test::readTestFile(record), client.clientFolder() +
                                            "\n"
                                            "connect /u127.0.0.9 /p44406\n"
                                            "inherited\n"
                                            "/dev/null\n"
                                            "/dev/null\n"
                                            "/dev/null\n"
                                            "finished\n");
}

}  // namespace
}  // namespace talmor
