// A --sync killed with SIGKILL in the middle of a large object: the part it received stays,
// bounded and beside its file, and the next --sync asks the mirror only for the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/json_writer.h"
#include "support/launcher_run.h"
#include "support/live_program.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/fake_mirror.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSize = 4 * 1048576;
// The cut-off point, 2097152 of 4194304 bytes: the first pass gets this much, the second must ask
// for the other half.
constexpr size_t kHalf = kSize / 2;

// Gives -1 when stat fails, so a missing file reads differently from an empty one.
int64_t sizeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

TEST(ResumedSyncTest, AKilledDownloadGoesOnWhereItStoppedAtTheNextPass) {
  std::string content(kSize, '\0');
  // Neighbouring bytes differ by 16 or 17 (0, 16, 32, 49, ...), so a rest joined one byte off
  // would not compare equal.
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 131) >> 3);
  const std::string digest = sha256Hex(content);
  const std::string manifest = JsonWriter()
                                   .beginObject()
                                   .key("files")
                                   .beginArray()
                                   .beginObject()
                                   .key("p")
                                   .string("Data/big.pak")
                                   .key("s")
                                   .integer(static_cast<int64_t>(kSize))
                                   .key("h")
                                   .string(digest)
                                   .endObject()
                                   .endArray()
                                   .endObject()
                                   .take();

  test::FakeMirror mirror;
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;  // lets a stalled first reply go once the test is done with it
  std::vector<std::string> ranges;
  std::atomic<size_t> sent{0};
  mirror.reply("manifest-macos.json", 200, manifest);
  mirror.handle("o/" + digest, [&](const httplib::Request& request, httplib::Response& reply) {
    const std::string range = request.get_header_value("Range");
    // Left in place, the parsed range would have httplib slice the body a second time.
    const_cast<httplib::Request&>(request).ranges.clear();  // answered here, as nginx would
    {
      std::lock_guard<std::mutex> lock(mutex);
      ranges.push_back(range);
    }
    size_t from = 0;
    if (!range.empty()) {
      // Skips "bytes=", and stoull stops at the dash: "bytes=2097152-" gives 2097152.
      from = std::stoull(range.substr(6));
      reply.status = 206;
      // The last position is inclusive, hence kSize - 1: "bytes 2097152-4194303/4194304".
      reply.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(kSize - 1) + "/" +
                                            std::to_string(kSize));
    }
    reply.set_content_provider(
        kSize - from, "application/octet-stream",
        [&, from](size_t offset, size_t length, httplib::DataSink& sink) {
          // The provider's offset counts from the start of this reply's body, so a resumed reply
          // adds its starting byte.
          const size_t at = from + offset;
          if (from == 0 && at >= kHalf) {
            // The first reply stops at half and waits there for the kill.
            std::unique_lock<std::mutex> lock(mutex);
            // Waiting gives up the mutex, so the second pass's request can still record its range
            // while this reply hangs.
            opened.wait(lock, [&] { return open; });
            return false;
          }
          const size_t end = from == 0 ? kHalf : kSize;
          // Capping at end keeps the first reply from running past half, which the exact size
          // checks below depend on.
          const size_t take = std::min({length, end - at, size_t{65536}});
          sink.write(content.data() + at, take);
          sent += take;
          return true;
        });
  });
  // Wakes the stalled reply on every way out of the test, an early ASSERT return included;
  // otherwise its wait would never end.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& opened;
    bool& open;
    ~Release() {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      opened.notify_all();
    }
  } release{mutex, opened, open};

  test::ScopedTempDir home;
  const std::string data = home.path() + "/Library/Application Support/Talmor/DaZedi/Data";
  const std::string part = data + "/.talmor-part-" + digest;
  const std::map<std::string, std::string> env = {
      {"HOME", home.path()},
      {"TALMOR_TEST_PERSONAL", "yes"},
      {"TALMOR_TEST_SYNC_BASES", mirror.base()},
      {"TALMOR_TEST_MANIFEST_NAME", "manifest-macos.json"},
      {"TALMOR_TEST_SYNC_AUTH", ""},
      {"TALMOR_TEST_CA_FILE", test::testTls().caFile}};

  test::LiveProgram launcher = test::LiveProgram::testLauncher({"--sync"}, env);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Compared as signed numbers: as size_t, the -1 of a part not yet created would look huge and
  // end the loop at once.
  while (sizeOf(part) < static_cast<int64_t>(kHalf) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Also fails when the deadline passed first. The launcher is now waiting for bytes that do not
  // come, so the kill lands mid-object.
  ASSERT_EQ(sizeOf(part), static_cast<int64_t>(kHalf));
  ::kill(launcher.pid(), SIGKILL);
  ASSERT_TRUE(launcher.waitExit(30s).has_value());
  EXPECT_EQ(sizeOf(data + "/big.pak"), -1);  // a part is never taken for the file
  EXPECT_EQ(sizeOf(part), static_cast<int64_t>(kHalf));
  // The stalled reply sends nothing more, so from here the counter covers the second pass alone.
  sent = 0;

  // The same environment keeps the same home, and with it the part left by the killed pass.
  test::runTestLauncher({"--sync"}, env);
  // Compared as a bool so that a failure does not print two 4 MiB strings.
  EXPECT_TRUE(test::readTestFile(data + "/big.pak") == content);
  EXPECT_EQ(sizeOf(part), -1);
  EXPECT_EQ(sent.load(), kSize - kHalf);
  // Declared after release, so it unlocks before that destructor takes the same mutex; the other
  // order would deadlock.
  std::lock_guard<std::mutex> lock(mutex);
  // One request for the object per pass; an ASSERT because the next line reads ranges[1].
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kHalf) + "-");
}

}  // namespace
}  // namespace talmor
