// The real launcher's control server under load while a file check runs: thousands of progress
// polls beside requests with the wrong host, without the page's origin, with garbage request
// lines or oversized heads, and senders that trickle their heads. The page must keep coming
// within its usual time, the file check must end with its own answer, and the exit route must
// still end the launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/json_writer.h"
#include "support/interface_url.h"
#include "support/live_program.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/fake_mirror.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPollers = 4;
constexpr int kPollsEach = 2500;
constexpr int kInvalidSenders = 2;
constexpr int kInvalidEach = 1500;
constexpr int kSlowSenders = 40;
constexpr int kFiles = 30;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using Url = test::InterfaceUrl;

// One object of the mirror is held back until the load is over, so the file check runs for
// as long as the load does.
class HeldObject {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool waitUntilRequested(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return requested_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool released_ = false;
};

class LoadedControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake "Google Chrome" that stays open like a real window.
    test::writeTestFile(home_.path() + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "#!/bin/sh\nexec sleep 600\n", 0755);
    JsonWriter manifest;
    manifest.beginObject().key("files").beginArray();
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = "content " + std::to_string(i);
      manifest.beginObject()
          .key("p")
          .string("Data/f" + std::to_string(i))
          .key("s")
          .integer(static_cast<int64_t>(content.size()))
          .key("h")
          .string(sha256Hex(content))
          .endObject();
      if (i == 0) {
        mirror_.handle("o/" + sha256Hex(content),
                       [this, content](const httplib::Request&, httplib::Response& reply) {
                         held_.wait();
                         reply.set_content(content, "application/octet-stream");
                       });
      } else {
        mirror_.reply("o/" + sha256Hex(content), 200, content);
      }
    }
    mirror_.reply("manifest-macos.json", 200, manifest.endArray().endObject().take());
  }
  void TearDown() override { held_.release(); }

  std::string pagePost(const std::string& route, bool keepAlive = false) const {
    return test::pagePostRequest(url_, route, keepAlive);
  }
  std::string pageGet() const { return test::controlRequest("GET", url_.prefix, url_.host); }

  test::ScopedTempDir home_;
  test::FakeMirror mirror_;
  HeldObject held_;
  Url url_;
};

TEST_F(LoadedControlTest, PageAndPollsStayAnsweredUnderHostileLoadWhileASyncRuns) {
  test::LiveProgram launcher = test::LiveProgram::testLauncher(
      {}, {{"HOME", home_.path()},
           {"TALMOR_TEST_PERSONAL", "yes"},
           {"TALMOR_TEST_SYNC_BASES", mirror_.base()},
           {"TALMOR_TEST_MANIFEST_NAME", "manifest-macos.json"},
           {"TALMOR_TEST_SYNC_AUTH", ""},
           {"TALMOR_TEST_CA_FILE", test::testTls().caFile}});
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  url_ = test::parseInterfaceUrl(*line);
  ASSERT_NE(url_.port, 0) << *line;

  std::vector<double> quietPage;
  for (int i = 0; i < 20; ++i) {
    Clock::time_point asked = Clock::now();
    ASSERT_EQ(test::exchange(url_.port, pageGet()).status, 200);
    quietPage.push_back(millisSince(asked));
  }

  test::RawConnection repairing(url_.port);
  ASSERT_TRUE(repairing.send(pagePost("repair")));
  ASSERT_TRUE(held_.waitUntilRequested(20s)) << launcher.err();

  std::atomic<int> pollsAnswered{0};
  std::atomic<int> pollsWrong{0};
  std::atomic<int> invalidAnswered{0};
  std::atomic<int> invalidAccepted{0};
  std::vector<std::thread> load;
  Clock::time_point loadStart = Clock::now();
  // Senders that open a connection and trickle a head that never ends.
  std::vector<std::unique_ptr<test::RawConnection>> slow;
  for (int i = 0; i < kSlowSenders; ++i) {
    slow.push_back(std::make_unique<test::RawConnection>(url_.port));
    slow.back()->send("POST " + url_.prefix + "progress HTTP/1.1\r\nHost: ");
  }
  for (int p = 0; p < kPollers; ++p) {
    load.emplace_back([&] {
      auto connection = std::make_unique<test::RawConnection>(url_.port);
      for (int i = 0; i < kPollsEach; ++i) {
        test::RawReply reply;
        if (connection->send(pagePost("progress", true))) reply = connection->receive(10s);
        if (reply.status == 0) {
          // The server may end a persistent connection; the page would simply open another.
          connection = std::make_unique<test::RawConnection>(url_.port);
          reply = test::exchange(url_.port, pagePost("progress"));
        }
        bool right = reply.status == 200 && reply.body.find("\"pct\":") != std::string::npos;
        (right ? pollsAnswered : pollsWrong).fetch_add(1);
      }
    });
  }
  const std::vector<std::string> invalid = {
      test::controlRequest("GET", url_.prefix, "localhost:" + std::to_string(url_.port)),
      test::controlRequest("POST", url_.prefix + "status", url_.host, {{"X-Talmor", "1"}}),
      test::controlRequest("POST", url_.prefix + "play", url_.host,
                           {{"Origin", "http://" + url_.host}, {"X-Talmor", "0"}}),
      test::controlRequest("GET", "/" + std::string(48, '0') + "/", url_.host),
      "GARBAGE\r\n\r\n",
      // A TLS client hello where a request line belongs.
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
      test::controlRequest("GET", url_.prefix, url_.host,
                           {{"X-Padding", std::string(70 * 1024, 'x')}}),
  };
  for (int s = 0; s < kInvalidSenders; ++s) {
    load.emplace_back([&, s] {
      for (int i = 0; i < kInvalidEach; ++i) {
        test::RawReply reply = test::exchange(url_.port, invalid[(i + s) % invalid.size()]);
        invalidAnswered.fetch_add(1);
        if (reply.status == 200) invalidAccepted.fetch_add(1);
      }
    });
  }

  std::vector<double> loadedPage;
  std::atomic<bool> loadDone{false};
  std::thread watcher([&] {
    for (std::thread& thread : load) thread.join();
    loadDone = true;
  });
  while (!loadDone) {
    Clock::time_point asked = Clock::now();
    test::RawReply page = test::exchange(url_.port, pageGet());
    loadedPage.push_back(millisSince(asked));
    EXPECT_EQ(page.status, 200);
    std::this_thread::sleep_for(20ms);
  }
  watcher.join();
  const double loadTook = millisSince(loadStart);

  // The file check carried on beside the load and answers once its last object arrives.
  held_.release();
  test::RawReply repaired = repairing.receive(60s);
  EXPECT_EQ(repaired.status, 200);
  EXPECT_EQ(repaired.body, "Файлы проверены. Обновлено: " + std::to_string(kFiles));

  EXPECT_EQ(pollsAnswered.load(), kPollers * kPollsEach);
  EXPECT_EQ(pollsWrong.load(), 0);
  EXPECT_EQ(invalidAnswered.load(), kInvalidSenders * kInvalidEach);
  EXPECT_EQ(invalidAccepted.load(), 0);
  ASSERT_FALSE(loadedPage.empty());
  EXPECT_LT(*std::max_element(loadedPage.begin(), loadedPage.end()), 5000.0);
  // The trickling senders are cut off at the header limit, with a refusal or without a word.
  for (auto& connection : slow) {
    EXPECT_NE(connection->receive(15s).status, 200);
    EXPECT_TRUE(connection->closedByPeer(15s));
  }

  test::RawReply closing = test::exchange(url_.port, pagePost("exit"));
  EXPECT_EQ(closing.body, "Закрыто");
  EXPECT_EQ(launcher.waitExit(15s), 0) << launcher.err();

  std::sort(quietPage.begin(), quietPage.end());
  std::sort(loadedPage.begin(), loadedPage.end());
  std::cout << "[ loaded control ] " << kPollers * kPollsEach << " polls and "
            << kInvalidSenders * kInvalidEach << " invalid requests in " << loadTook
            << " ms beside " << kSlowSenders << " trickling senders; page quiet median "
            << quietPage[quietPage.size() / 2] << " ms, under load median "
            << loadedPage[loadedPage.size() / 2] << " ms, slowest " << loadedPage.back()
            << " ms over " << loadedPage.size() << " loads\n";
}

}  // namespace
}  // namespace talmor
