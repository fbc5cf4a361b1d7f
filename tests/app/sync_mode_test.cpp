// The --sync and --play modes end to end: a client folder published with talmor-publish,
// served by a real nginx, synchronised by the launcher into a throw-away home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::readTestFile;
using test::writeTestFile;

constexpr char kExecutable[] = "Main.app/Contents/MacOS/Main";

class SyncModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client as a mirror operator has it: a real arm64 executable and its data beside it.
    const std::string macos = clientSource_ + "/Main.app/Contents/MacOS";
    writeTestFile(macos + "/Main", readTestFile(TALMOR_MACHO_FIXTURES "/main-arm64"), 0755);
    writeTestFile(macos + "/Data/Local/Eng/x.bmd", "local text");
    writeTestFile(macos + "/Data/World1/terrain.att", std::string(300000, 't'));
    writeTestFile(macos + "/fonts/a.ttf", std::string(100000, 'f'));
    test::LauncherRun published =
        test::runProgram(TALMOR_PUBLISH_PATH, {"client", clientSource_, mirrorFolder_});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    mirror_ = std::make_unique<test::NginxMirror>(mirrorFolder_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
  }

  std::map<std::string, std::string> launcherEnv() const {
    return test::syncLauncherEnv(home_, mirror_->base());
  }

  test::LauncherRun launcher(const std::string& mode) {
    return test::runTestLauncher({mode}, launcherEnv());
  }

  test::ScopedTempDir temp_;
  std::string clientSource_ = temp_.sub("client");
  std::string mirrorFolder_ = temp_.sub("mirror");
  std::string home_ = temp_.sub("home");
  std::string root_ = home_ + "/Library/Application Support/Talmor";
  std::unique_ptr<test::NginxMirror> mirror_;
};

TEST_F(SyncModeTest, SyncPrintsWhatItFetchedAndNothingTheSecondTime) {
  test::LauncherRun first = launcher("--sync");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(first.out, "Загрузка обновления: 4 файлов, 0.4 МБ\n"
                       "OK: " + root_ + ", обновлено файлов: 4\n");
  const std::string executable = root_ + "/DaZedi/" + kExecutable;
  EXPECT_EQ(readTestFile(root_ + "/approved.sha256"), sha256Hex(readTestFile(executable)));
  EXPECT_EQ(readTestFile(root_ + "/DaZedi/Main.app/Contents/MacOS/Data/World1/terrain.att"),
            std::string(300000, 't'));

  test::LauncherRun second = launcher("--sync");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, "OK: " + root_ + ", обновлено файлов: 0\n");
}

// A damaged index counts as none, whatever its length: every file is hashed once, in little
// time and memory, and a sound index takes its place.
TEST_F(SyncModeTest, ADamagedIndexIsNoIndexAndASoundOneReplacesIt) {
  ASSERT_EQ(launcher("--sync").exitStatus, 0);
  const std::string indexPath = root_ + "/sync-index.json";
  const std::string sound = readTestFile(indexPath);
  std::string garbage(1 << 20, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) >> 3);
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const int64_t kDamagedLength = int64_t{3} << 30;
  const std::vector<Case> cases = {
      {"sparse", [&] {
         writeTestFile(indexPath, "");
         ASSERT_EQ(::truncate(indexPath.c_str(), kDamagedLength), 0);
       }},
      {"sound, then sparse", [&] {
         writeTestFile(indexPath, sound);
         ASSERT_EQ(::truncate(indexPath.c_str(), kDamagedLength), 0);
       }},
      {"garbage", [&] { writeTestFile(indexPath, garbage); }},
      // Nobody ever writes to it: reading it must not wait.
      {"pipe", [&] {
         std::filesystem::remove(indexPath);
         ASSERT_EQ(::mkfifo(indexPath.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    c.damage();
    // A launcher that waits for good is stopped after a minute.
    test::LauncherRun run = test::runProgram(
        "/usr/bin/timeout", {"60", TALMOR_TEST_LAUNCHER_PATH, "--sync"}, launcherEnv());
    EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "OK: " + root_ + ", обновлено файлов: 0\n") << c.name;
    EXPECT_LT(run.peakMemoryKb, 256 * 1024) << c.name;
    EXPECT_EQ(readTestFile(indexPath), sound) << c.name;
  }
}

TEST_F(SyncModeTest, SyncFailureAbortsWithTheMirrorsText) {
  std::filesystem::remove(mirrorFolder_ + "/client/manifest-macos.json");
  test::LauncherRun run = launcher("--sync");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Сервер обновлений ответил 404\n");
}

TEST_F(SyncModeTest, PlaySynchronisesSilentlyBeforeStartingTheClient) {
  test::LauncherRun run = launcher("--play");
  EXPECT_EQ(run.out, "");
  // The client was fetched and approved; this machine cannot run an arm64 Mach-O file, so the
  // start itself fails.
  const std::string executable = root_ + "/DaZedi/" + kExecutable;
  EXPECT_EQ(readTestFile(root_ + "/approved.sha256"), sha256Hex(readTestFile(executable)));
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "fork/exec " + executable + ": Exec format error\n");
}

TEST_F(SyncModeTest, PlayIgnoresAFailedPassAndLetsTheClientCheckDecide) {
  std::filesystem::remove(mirrorFolder_ + "/client/manifest-macos.json");
  test::LauncherRun run = launcher("--play");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, "Нужен комплект DaZedi для macOS с Data и fonts в " + root_ + "/DaZedi\n");
}

}  // namespace
}  // namespace talmor
