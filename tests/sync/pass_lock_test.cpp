// Launchers whose --sync passes run side by side on one game folder, some of them killed on the
// way: no order of starts and kills may cost a running pass a file, and whatever a killed pass
// left is gone once a pass is alone. One object of the mirror is held back half sent until the
// test lets it go, so that every pass is caught with a partial file of its own on disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/temp_file.h"
#include "support/launcher_run.h"
#include "support/live_program.h"
#include "support/temp_dir.h"
#include "sync/fake_mirror.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readTestFile;

constexpr size_t kHeldSize = 256 * 1024;
const std::string kData = "Main.app/Contents/MacOS/Data/";

class PassLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"Main.app/Contents/MacOS/Main", readTestFile(TALMOR_MACHO_FIXTURES "/main-arm64")},
              {kData + "Local/Eng/x.bmd", "local text"},
              {"Main.app/Contents/MacOS/fonts/a.ttf", "font"},
              {kData + "World1/held.att", held_}};
    mirror_.reply("manifest-macos.json", 200, test::manifestFor(files_));
    for (const auto& [path, content] : files_) {
      mirror_.reply("o/" + sha256Hex(content), 200, content);
    }
    mirror_.handle("o/" + sha256Hex(held_), [this](const httplib::Request&,
                                                   httplib::Response& reply) {
      reply.set_content_provider(kHeldSize, "application/octet-stream",
                                 [this](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) gate_.wait();
                                   const size_t half = kHeldSize / 2;
                                   return sink.write(held_.data() + offset, half);
                                 });
    });
  }

  void TearDown() override { gate_.open(); }

  std::unique_ptr<test::LiveProgram> startPass() {
    return std::make_unique<test::LiveProgram>(TALMOR_TEST_LAUNCHER_PATH,
                                               std::vector<std::string>{"--sync"},
                                               test::syncLauncherEnv(home_, mirror_.base()));
  }

  // A pass started and caught at the held object: `partials` partial files are then on disk
  // (none when they never come).
  std::unique_ptr<test::LiveProgram> startHeldPass(size_t partials) {
    std::unique_ptr<test::LiveProgram> pass = startPass();
    if (!awaitPartialFiles(partials)) return nullptr;
    return pass;
  }

  // The partial files of passes in the game folder: temporary files of at least half the
  // held object.
  size_t partialFiles() const {
    size_t count = 0;
    for (const std::string& path : temporaries()) {
      std::error_code error;
      if (fs::file_size(path, error) >= kHeldSize / 2 && !error) ++count;
    }
    return count;
  }

  // Waits until `count` partial files are there.
  bool awaitPartialFiles(size_t count) const {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (partialFiles() == count) return true;
    }
    return false;
  }

  // Every temporary file and every pass marker in the game folder and below.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (isTempName(name, ".talmor-") || name.starts_with(".talmor-pass")) {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  static void kill(test::LiveProgram& pass) {
    ASSERT_EQ(::kill(pass.pid(), SIGKILL), 0);
    ASSERT_EQ(pass.waitExit(10s), -1);
  }

  // A pass let run to its end: it fetched `fetched` files (any number when negative: a pass
  // beside another may find files of the other's in place) and left the client whole.
  void expectSuccess(test::LiveProgram& pass, int fetched, const char* which) {
    std::optional<int> status = pass.waitExit(60s);
    ASSERT_EQ(status, 0) << which << ": " << pass.err();
    std::string last;
    while (std::optional<std::string> line = pass.readLine(1s)) last = *line;
    const std::string ok = "OK: " + root_ + ", обновлено файлов: ";
    if (fetched < 0) {
      EXPECT_TRUE(last.starts_with(ok) && last != ok + "0") << which << ": " << last;
    } else {
      EXPECT_EQ(last, ok + std::to_string(fetched)) << which;
    }
    for (const auto& [path, content] : files_) {
      EXPECT_EQ(readTestFile(root_ + "/DaZedi/" + path), content) << which << ": " << path;
    }
  }

  std::string held_ = [] {
    std::string content(kHeldSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
    return content;
  }();
  std::vector<std::pair<std::string, std::string>> files_;
  test::Gate gate_;  // holds the second half of every reply of the held object
  test::FakeMirror mirror_;
  test::ScopedTempDir temp_;
  std::string home_ = temp_.sub("home");
  std::string root_ = home_ + "/Library/Application Support/Talmor";
};

// A pass started beside one that is then killed keeps its files when a third starts.
TEST_F(PassLockTest, APassStartedBesideAKilledOneKeepsItsFiles) {
  std::unique_ptr<test::LiveProgram> a = startHeldPass(1);
  ASSERT_TRUE(a);
  std::unique_ptr<test::LiveProgram> b = startHeldPass(2);
  ASSERT_TRUE(b);
  kill(*a);
  std::unique_ptr<test::LiveProgram> c = startHeldPass(3);
  ASSERT_TRUE(c) << "a pass lost its partial file";

  gate_.open();
  expectSuccess(*b, -1, "B");
  expectSuccess(*c, -1, "C");
  // The last of them to end was alone: what A left is gone.
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  std::unique_ptr<test::LiveProgram> d = startPass();
  expectSuccess(*d, 0, "D");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// What a pass killed beside a running one left goes once a pass is alone, that running one
// at its end at the latest.
TEST_F(PassLockTest, WhatAPassKilledBesideAnotherLeftGoesOnceAPassIsAlone) {
  std::unique_ptr<test::LiveProgram> a = startHeldPass(1);
  ASSERT_TRUE(a);
  std::unique_ptr<test::LiveProgram> b = startHeldPass(2);
  ASSERT_TRUE(b);
  kill(*b);

  gate_.open();
  expectSuccess(*a, 4, "A");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // A killed pass that was alone leaves its files to the next one.
  gate_.close();
  fs::remove(root_ + "/DaZedi/" + kData + "World1/held.att");
  std::unique_ptr<test::LiveProgram> c = startHeldPass(1);
  ASSERT_TRUE(c);
  kill(*c);
  EXPECT_EQ(partialFiles(), 1u);
  gate_.open();
  std::unique_ptr<test::LiveProgram> d = startPass();
  expectSuccess(*d, 1, "D");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talmor
