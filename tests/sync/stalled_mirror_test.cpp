// A mirror that sends the headers and part of one object's body and then goes quiet: the
// other workers go on fetching, the pass ends with the stalled request's own time-limit error
// once that request runs out of time, and the control server's progress route answers all the
// while.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "control/control_server.h"
#include "control/http_service.h"
#include "core/digest.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "sync/fake_mirror.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"
#include "sync/sync_client.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::manifestFor;

// Begins and ends with a slash, so a route name is appended to it directly.
constexpr char kPrefix[] = "/0123456789abcdef0123456789abcdef0123456789abcdef/";
constexpr int kFiles = 40;
// Places the stalled object near the front, so that many files are still to be fetched when it
// goes quiet.
constexpr int kStalledAt = 3;
constexpr size_t kStalledSize = 200000;
// Long enough for every other request, TLS handshakes included, also in sanitizer builds.
constexpr auto kRequestLimit = 5s;

// The control server's listener, as the interface mode runs it.
class ProgressRoute {
 public:
  // The order matters. The port is known only after listening, the server needs it for its host
  // and origin, and the thread starts last because the handler given to service_ dereferences
  // server_, which is null until then.
  explicit ProgressRoute(const std::string& gameFolder)
      : service_([this](const ControlRequest& request) { return server_->handle(request); }) {
    Result<int> listening = service_.listenLoopback();
    // A constructor can't use a fatal assertion, so a failure is recorded and the port stays 0
    // instead of value() being read from an error.
    EXPECT_TRUE(listening.ok()) << listening.error().text();
    port_ = listening.ok() ? listening.value() : 0;
    host_ = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<ControlServer>(
        ControlContext{host_, kPrefix, "http://" + host_, gameFolder, ""});
    serving_ = std::thread([this] { service_.serve(); });
  }
  // Stopping makes serve() return, so the join can finish. Destroying a thread that is still
  // joinable would end the process, and the thread uses members that are destroyed after this
  // body.
  ~ProgressRoute() {
    service_.stop();
    serving_.join();
  }

  // Sends the same host and origin that the server was set up with, and returns the raw reply, so
  // that the caller judges status and body.
  test::RawReply poll() const {
    return test::exchange(port_, test::controlRequest("POST", std::string(kPrefix) + "progress",
                                                      host_, {{"Origin", "http://" + host_},
                                                              {"X-Talmor", "1"}}));
  }

 private:
  std::unique_ptr<ControlServer> server_;
  HttpService service_;
  std::thread serving_;
  int port_ = 0;
  std::string host_;
};

TEST(StalledMirrorTest, OneQuietObjectEndsThePassOnItsLimitWhileTheOthersFinish) {
  test::FakeMirror mirror;
  Settings active = test::mirrorSettings(mirror.base());
  active.personal = "yes";
  ScopedSettings settings(active);
  ScopedMirrorRequestLimit limit(kRequestLimit);
  test::ScopedTempDir root;

  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.emplace_back("Data/f" + std::to_string(i) + ".bmd", "content " + std::to_string(i));
  }
  const std::string stalledContent(kStalledSize, 's');
  // Makes 41 files in all, each with its own content and so its own object path.
  files.insert(files.begin() + kStalledAt, {"Data/stalled.pak", stalledContent});
  mirror.reply("manifest-macos.json", 200, test::manifestFor(files));
  for (const auto& [path, content] : files) mirror.reply("o/" + sha256Hex(content), 200, content);

  test::Gate stall;
  // The loop above has already given this path a plain reply; the test depends on this handler
  // answering in its place.
  mirror.handle("o/" + sha256Hex(stalledContent), [&](const httplib::Request&,
                                                      httplib::Response& reply) {
    reply.set_content_provider(kStalledSize, "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 100,000 of the 200,000 bytes. The next one
                                 // arrives with an offset above zero and blocks on the gate, so
                                 // the client has a good head and half a body but no end.
                                 if (offset > 0) {
                                   stall.wait();
                                   return false;
                                 }
                                 sink.write(stalledContent.data(), kStalledSize / 2);
                                 return true;
                               });
  });

  ProgressRoute progress(root.path());
  Clock::time_point started = Clock::now();
  // The async policy is needed: a deferred task would never report ready, and the loop below would
  // not end.
  std::future<SyncResult> pass =
      std::async(std::launch::async, [&] { return syncClient(root.path(), [](auto&) {}); });

  std::vector<double> latencies;
  while (pass.wait_for(50ms) != std::future_status::ready) {
    Clock::time_point asked = Clock::now();
    test::RawReply reply = progress.poll();
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    EXPECT_EQ(reply.status, 200);
    // Compares only the start of the reply, since the percentage that follows changes while the
    // pass runs.
    EXPECT_EQ(reply.body.rfind("{\"dir\":\"" + root.path() + "\",\"pct\":", 0), 0u) << reply.body;
  }
  const auto took = Clock::now() - started;
  // Opened only after the pass has ended and its time is taken, so that the request's limit ends
  // the pass and not the gate. The blocked handler needs it to return.
  stall.open();
  SyncResult result = pass.get();

  // The stalled request failed with the transport's own text; every other file arrived.
  EXPECT_EQ(result.error.text().rfind("Operation timed out after", 0), 0u) << result.error.text();
  // Counts the files that arrived; the stalled one is the forty-first and is not included.
  EXPECT_EQ(result.count, kFiles);
  // The lower bound shows that the pass waited for the stalled request's limit instead of giving
  // up early; the upper one, that the limit was not served several times over.
  EXPECT_GE(took, kRequestLimit);
  EXPECT_LT(took, 30s);
  for (const auto& [path, content] : files) {
    if (content == stalledContent) continue;
    EXPECT_EQ(test::readTestFile(root.sub("DaZedi/" + path)), content) << path;
  }
  // Forty entries and no more: the half-received file leaves nothing behind in the folder.
  EXPECT_EQ(test::listFolder(root.sub("DaZedi/Data")).size(), static_cast<size_t>(kFiles));

  // Fatal, because the maximum and the median below need at least one element. With 50 ms between
  // polls, a pass of 5 seconds leaves room for far more than five.
  ASSERT_GE(latencies.size(), 5u);
  EXPECT_LT(*std::max_element(latencies.begin(), latencies.end()), 5000.0);
  // The median and the slowest value printed below are read by position and need sorted data.
  std::sort(latencies.begin(), latencies.end());
  std::cout << "[ stalled mirror ] pass ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; "
            << latencies.size() << " progress polls, median "
            << latencies[latencies.size() / 2] << " ms, slowest " << latencies.back() << " ms\n";
}

}  // namespace
}  // namespace talmor
