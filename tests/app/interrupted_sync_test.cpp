// A --sync killed with SIGKILL at random moments of a large pass against a real nginx mirror:
// every file of the client folder must then hold its old content or its whole new content,
// never a part, and a pass run to its end afterwards must leave every file as the manifest
// lists it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/live_program.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::readTestFile;
using test::writeTestFile;

constexpr int kSmallFiles = 300;
constexpr int kLargeFiles = 3;
constexpr size_t kLargeSize = 6 * 1000 * 1000;
constexpr int kKills = 10;
const std::string kMacOS = "Main.app/Contents/MacOS/";
const std::string kData = kMacOS + "Data/";

// What a file is after a kill: its old content, its new content, missing (for a path that the
// old client did not have), or something else.
enum class FileState { Old, New, Missing, Torn };

std::string content(const std::string& tag, int i, size_t size) {
  std::string text = tag + " " + std::to_string(i) + " ";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += text;
  out.resize(size);
  return out;
}

class InterruptedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old client has every path but the last large one; the new client changes each file,
    // some to another size, and adds that path.
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string path = kData + "World1/" + std::to_string(i % 10) + "/file" + std::to_string(i) +
                         ".att";
      addFile(path, content("old", i, 1000 + 37 * i), content("new", i, 1000 + 37 * i + i % 3));
    }
    for (int i = 0; i < kLargeFiles; ++i) {
      addFile(kData + "large" + std::to_string(i) + ".pak", content("old large", i, kLargeSize),
              content("new large", i, kLargeSize + 1000 * i));
    }
    addFile(kData + "added.pak", "", content("added", 0, kLargeSize));
    addFile(kData + "Local/Eng/text.bmd", "old text", "new text");
    addFile(kMacOS + "fonts/a.ttf", "old font", "new font");
    addFile("Main.app/Contents/MacOS/Main", "old executable",
            readTestFile(TALMOR_MACHO_FIXTURES "/main-arm64"));

    for (const auto& [path, versions] : files_) {
      const int mode = path == "Main.app/Contents/MacOS/Main" ? 0755 : 0644;
      writeTestFile(newClient_ + "/" + path, versions.second, mode);
      if (!versions.first.empty()) writeTestFile(oldClient_ + "/" + path, versions.first, mode);
    }
    test::LauncherRun published =
        test::runProgram(TALMOR_PUBLISH_PATH, {"client", newClient_, mirrorFolder_});
    ASSERT_EQ(published.exitStatus, 0) << published.err;
    mirror_ = std::make_unique<test::NginxMirror>(mirrorFolder_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
  }

  void addFile(const std::string& path, std::string oldContent, std::string newContent) {
    files_[path] = {std::move(oldContent), std::move(newContent)};
  }

  std::map<std::string, std::string> launcherEnv() const {
    return test::syncLauncherEnv(home_, mirror_->base());
  }

  // The client folder as the old client left it; the index and approved digest stay as the
  // last pass left them, torn or not.
  void restoreOldClient() {
    fs::remove_all(clientFolder_);
    fs::create_directories(clientFolder_);
    fs::copy(oldClient_, clientFolder_, fs::copy_options::recursive);
  }

  FileState stateOf(const std::string& path) const {
    const std::string target = clientFolder_ + "/" + path;
    if (!test::pathExists(target)) return FileState::Missing;
    const std::string now = readTestFile(target);
    const auto& [oldContent, newContent] = files_.at(path);
    if (now == newContent) return FileState::New;
    if (!oldContent.empty() && now == oldContent) return FileState::Old;
    return FileState::Torn;
  }

  // Temporary download files left in the client folder.
  std::vector<std::string> strayTemporaries() const {
    std::vector<std::string> found;
    if (!fs::exists(clientFolder_)) return found;
    for (const auto& item : fs::recursive_directory_iterator(clientFolder_)) {
      if (item.path().filename().string().rfind(".talmor-", 0) == 0) {
        found.push_back(item.path().string());
      }
    }
    return found;
  }

  test::ScopedTempDir temp_;
  std::string oldClient_ = temp_.sub("old");
  std::string newClient_ = temp_.sub("new");
  std::string mirrorFolder_ = temp_.sub("mirror");
  std::string home_ = temp_.sub("home");
  std::string root_ = home_ + "/Library/Application Support/Talmor";
  std::string clientFolder_ = root_ + "/DaZedi";
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::unique_ptr<test::NginxMirror> mirror_;
};

TEST_F(InterruptedSyncTest, AKilledPassLeavesEveryFileOldOrNewAndTheNextPassCompletes) {
  // One whole pass from the old client tells how long a pass takes on this machine.
  restoreOldClient();
  Clock::time_point started = Clock::now();
  test::LauncherRun whole = test::runTestLauncher({"--sync"}, launcherEnv());
  const auto passTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                             started);
  ASSERT_EQ(whole.exitStatus, 0) << whole.err;
  ASSERT_EQ(whole.out.substr(whole.out.rfind("OK: ")),
            "OK: " + root_ + ", обновлено файлов: " + std::to_string(files_.size()) + "\n");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> moment(0, passTime.count());
  int midDownload = 0;
  size_t strays = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    restoreOldClient();
    const auto killAfter = std::chrono::microseconds(moment(random));
    test::LiveProgram launcher = test::LiveProgram::testLauncher({"--sync"}, launcherEnv());
    std::this_thread::sleep_for(killAfter);
    ::kill(launcher.pid(), SIGKILL);
    ASSERT_TRUE(launcher.waitExit(30s).has_value());

    std::map<FileState, int> states;
    for (const auto& [path, versions] : files_) {
      FileState state = stateOf(path);
      ++states[state];
      EXPECT_NE(state, FileState::Torn) << path << " after a kill at " << killAfter.count() << " us";
      EXPECT_TRUE(state != FileState::Missing || versions.first.empty()) << path;
    }
    if (states[FileState::Old] > 0 && states[FileState::New] > 0) ++midDownload;
    strays += strayTemporaries().size();
  }

  // A pass run to its end puts everything in place, whatever the kills left. A temporary file
  // of a killed download, as SIGKILL leaves it, shows whether a later pass clears such files.
  const std::vector<std::string> leftByLastKill = strayTemporaries();
  const std::string planted = clientFolder_ + "/" + kData + ".talmor-4242424242";
  writeTestFile(planted, content("new", 1, 500), 0600);
  test::LauncherRun after = test::runTestLauncher({"--sync"}, launcherEnv());
  EXPECT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(after.err, "");
  for (const auto& [path, versions] : files_) EXPECT_EQ(stateOf(path), FileState::New) << path;
  EXPECT_EQ(readTestFile(root_ + "/approved.sha256"),
            sha256Hex(files_.at("Main.app/Contents/MacOS/Main").second));

  size_t stillThere = 0;
  for (const std::string& stray : leftByLastKill) stillThere += test::pathExists(stray);
  // A kill that left temporary files came after the pass had marked the game folder, so the
  // next pass clears them.
  EXPECT_EQ(stillThere, 0u);
  std::cout << "[ interrupted sync ] pass " << passTime.count() / 1000 << " ms, " << midDownload
            << " of " << kKills << " kills mid-download, " << strays
            << " stray temporary files after the kills; of the last kill's " << leftByLastKill.size()
            << ", " << stillThere << " still there after the final pass; a planted one "
            << (test::pathExists(planted) ? "stays" : "was removed") << "\n";
}

}  // namespace
}  // namespace talmor
