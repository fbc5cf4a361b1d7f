// Mirrors that fall silent: one that completes the TLS handshake and never sends its head, and
// one that stops in the middle of a body. Either counts as gone after the silence limit, and a
// good second mirror finishes the request or the pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/digest.h"
#include "core/json_writer.h"
#include "support/raw_tls_server.h"
#include "support/temp_dir.h"
#include "sync/fake_mirror.h"
#include "sync/mirror_request.h"
#include "sync/sync_client.h"
#include "net/transport.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSilence = 1s;
// Well past the silence limit and the progress callback's once a second, also under a
// sanitizer; far below the request limit of an hour.
constexpr auto kQuick = 10s;

// Opens a gate when the test's scope ends.
struct OpenAtEnd {
  test::Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

// A body that sends its first `sent` bytes of `content` and then nothing until `gate` opens.
void stallAfter(test::FakeMirror& mirror, const std::string& path, const std::string& content,
                size_t sent, test::Gate& gate) {
  mirror.handle(path, [&content, sent, &gate](const httplib::Request&, httplib::Response& reply) {
    reply.set_content_provider(content.size(), "application/octet-stream",
                               [&content, sent, &gate](size_t offset, size_t,
                                                       httplib::DataSink& sink) {
                                 if (offset >= sent) {
                                   gate.wait();
                                   return false;
                                 }
                                 sink.write(content.data(), sent);
                                 return true;
                               });
  });
}

std::string unanswered(const test::RawTlsServer& server) { return server.url("/client/"); }

TEST(SilentMirrorTest, AMirrorThatNeverSendsItsHeadIsNoResponseAndTheNextIsAsked) {
  ScopedSilenceLimit silence(kSilence);
  test::RawTlsServer quiet("", true);  // reads the request, answers nothing, keeps the line
  test::FakeMirror good;
  good.reply("obj", 200, "object");
  {
    ScopedSettings settings(test::mirrorSettings(unanswered(quiet) + "|" + good.base()));
    std::string body;
    const Clock::time_point started = Clock::now();
    MirrorResult result = syncRequest("obj", [&](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    EXPECT_LT(Clock::now() - started, kQuick);
    EXPECT_TRUE(result.ok()) << result.requestError.text() << result.bodyError.text();
    EXPECT_EQ(body, "object");
    EXPECT_EQ(quiet.requests(), 1);
    EXPECT_EQ(lastGoodMirror.load(), 1);
  }
  {
    ScopedSettings settings(test::mirrorSettings(unanswered(quiet)));
    MirrorResult result = syncRequest("obj", [](const char*, size_t) { return true; });
    EXPECT_EQ(result.requestError.text(), "Сервер обновлений недоступен");
  }
}

TEST(SilentMirrorTest, ABodyThatFallsSilentEndsAsUnreachable) {
  ScopedSilenceLimit silence(kSilence);
  test::FakeMirror stalling;
  test::Gate gate;
  OpenAtEnd release{gate};  // before the mirror stops, so that its stalled handler lets go
  const std::string content(100000, 'x');
  stallAfter(stalling, "obj", content, 1000, gate);
  ScopedSettings settings(test::mirrorSettings(stalling.base()));
  size_t received = 0;
  const Clock::time_point started = Clock::now();
  MirrorResult result = syncRequest("obj", [&](const char*, size_t size) {
    received += size;
    return true;
  });
  EXPECT_LT(Clock::now() - started, kQuick);
  EXPECT_TRUE(result.requestError.ok());
  EXPECT_EQ(result.bodyError.text(), "Сервер обновлений недоступен");
  EXPECT_EQ(received, 1000u);
}

TEST(SilentMirrorTest, APassEndsWellOnTheSecondMirrorWhenTheFirstFallsSilent) {
  ScopedSilenceLimit silence(kSilence);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Data/a.bmd", std::string(300000, 'a')},
      {"Data/b.bmd", "small"},
      {"Data/c.bmd", std::string(200000, 'c')}};
  test::FakeMirror stalling;  // answers the manifest, then stops inside the first large body
  test::FakeMirror good;
  test::Gate gate;
  OpenAtEnd release{gate};  // before the mirrors stop, so that a stalled handler lets go
  for (test::FakeMirror* mirror : {&stalling, &good}) {
    mirror->reply("manifest-macos.json", 200, test::manifestFor(files));
    for (const auto& [path, content] : files) {
      mirror->reply("o/" + sha256Hex(content), 200, content);
    }
  }
  stallAfter(stalling, "o/" + sha256Hex(files[0].second), files[0].second, 150000, gate);
  test::RawTlsServer quiet("", true);

  struct Case {
    const char* name;
    std::string bases;
  };
  for (const Case& c : {Case{"silent after its handshake", unanswered(quiet) + "|" + good.base()},
                        Case{"silent inside a body", stalling.base() + "|" + good.base()}}) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir root;
    ScopedSettings settings(test::mirrorSettings(c.bases));
    const Clock::time_point started = Clock::now();
    SyncResult result = syncClient(root.path(), [](const std::string&) {});
    EXPECT_LT(Clock::now() - started, kQuick);
    EXPECT_TRUE(result.error.ok()) << result.error.text();
    for (const auto& [path, content] : files) {
      EXPECT_EQ(test::readTestFile(root.sub("DaZedi/" + path)), content) << path;
    }
    EXPECT_EQ(test::listFolder(root.sub("DaZedi/Data")).size(), files.size());
  }
}

}  // namespace
}  // namespace talmor
