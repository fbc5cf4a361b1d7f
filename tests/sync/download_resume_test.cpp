// Downloads that end early keep what arrived and go on from there, from any mirror, and every
// way a mirror or a kept part can be wrong still ends in the one right file.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/digest.h"
#include "core/file_system.h"
#include "support/temp_dir.h"
#include "sync/download.h"
#include "sync/fake_mirror.h"
#include "sync/game_files.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

// Large enough for a part to be kept, unlike the 1000 bytes of the last test. Nine tenths of it
// are 1887436 bytes in whole numbers, which leaves 209716 for the next request.
constexpr size_t kObjectSize = 2 * 1048576;

// How an object's mirror answers.
enum class Serving {
  Ranges,      // as a static server does: a 206 for a range, a 200 otherwise
  IgnoresRange,  // always the whole object, 200
  WrongRange,  // a range is answered with a 206 for another range
  CutAt90,     // as Ranges, but every body ends after 90 % of the object
};

// One object on a fake mirror whose handler answers ranges itself and counts what it sent.
class ObjectServer {
 public:
  // The handler keeps `this`, and the content is held by reference, so both must live for as long
  // as requests can arrive.
  ObjectServer(test::FakeMirror& mirror, const std::string& content, Serving serving)
      : content_(content), serving_(serving) {
    mirror.handle("o/" + sha256Hex(content), [this](const httplib::Request& request,
                                                    httplib::Response& reply) {
      answer(request, reply);
    });
  }

  size_t sent() const { return sent_.load(); }
  // Holds one entry per request in the order of arrival, "" for a request without a range, so its
  // size is also the number of requests.
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& reply) {
    const std::string range = request.get_header_value("Range");
    // This handler answers ranges itself; the server must not cut the body again.
    const_cast<httplib::Request&>(request).ranges.clear();
    {
      // Replies run on the server's threads while the test reads the list from its own.
      std::lock_guard<std::mutex> lock(mutex_);
      ranges_.push_back(range);
    }
    size_t from = 0;
    if (!range.empty() && serving_ != Serving::IgnoresRange) {
      // Expects the open form "bytes=N-": the number ends at the dash, so "bytes=1887436-" gives
      // 1887436. With IgnoresRange this block is skipped, `from` stays 0 and the server answers
      // 200.
      from = std::stoull(range.substr(std::string("bytes=").size()));
      reply.status = 206;
      // Only the header lies: for a range from 1048576 it claims 524288, while the body still
      // starts at 1048576. A client that trusted the status alone would not notice.
      const size_t claimed = serving_ == Serving::WrongRange ? from / 2 : from;
      reply.set_header("Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                            std::to_string(content_.size() - 1) + "/" +
                                            std::to_string(content_.size()));
    }
    // The cut is a position in the object, not in the body, so a resumed request to a cutting
    // mirror would also stop at byte 1887436.
    const size_t end = serving_ == Serving::CutAt90 ? content_.size() * 9 / 10 : content_.size();
    // The length announced always reaches the object's end. A body cut at 90 % is therefore
    // shorter than promised, which lets the client tell a broken transfer from a complete one.
    reply.set_content_provider(
        content_.size() - from, "application/octet-stream",
        [this, from, end](size_t offset, size_t length, httplib::DataSink& sink) {
          const size_t at = from + offset;
          if (at >= end) return false;  // the connection breaks off here
          // Bounded by what the server asks for, by the cut and by 64 KiB, so the sent count grows
          // in small steps and the last piece ends exactly at `end`.
          const size_t take = std::min({length, end - at, size_t{65536}});
          sink.write(content_.data() + at, take);
          sent_ += take;
          return true;
        });
  }

  const std::string& content_;
  const Serving serving_;
  std::atomic<size_t> sent_{0};
  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

std::string objectContent(char seed) {
  std::string content(kObjectSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // The pattern repeats after 251 bytes, a prime, so content shifted by half or a quarter of the
    // object does not match itself and a piece written at the wrong offset changes the digest.
    // Another seed changes each byte.
    content[i] = static_cast<char>(seed + (i * 7919) % 251);
  }
  return content;
}

manifestFile entryFor(const std::string& path, const std::string& content) {
  manifestFile entry;
  entry.Path = path;
  entry.Size = static_cast<int64_t>(content.size());
  entry.Hash = sha256Hex(content);
  return entry;
}

class DownloadResumeTest : public ::testing::Test {
 protected:
  // The part is named by the object's hash and lies in the target's folder, so it belongs to a
  // content rather than to a file name.
  std::string part() const { return keptPartPath(client_.sub("Data"), entry_.Hash); }
  std::string target() const { return client_.sub(entry_.Path); }

  // Must stay before `entry_`, whose size and hash are computed from it during initialization.
  const std::string content_ = objectContent('a');
  const manifestFile entry_ = entryFor("Data/big.pak", content_);
  test::ScopedTempDir client_;
};

TEST_F(DownloadResumeTest, ACutOffDownloadKeepsItsPartAndTheNextAsksOnlyForTheRest) {
  test::FakeMirror cutting;
  test::FakeMirror whole;
  ObjectServer cut(cutting, content_, Serving::CutAt90);
  ObjectServer rest(whole, content_, Serving::Ranges);
  {
    // These settings end with the block, so the second download sees only the whole mirror and
    // what the first one left on the disk.
    ScopedSettings settings(test::mirrorSettings(cutting.base()));
    EXPECT_TRUE(download(client_.path(), entry_).failed());
  }
  // The part holds exactly the 1887436 bytes that came, under its own name; the target does not
  // appear until the content is complete.
  EXPECT_TRUE(test::readTestFile(part()) == content_.substr(0, kObjectSize * 9 / 10));
  EXPECT_FALSE(test::pathExists(target()));

  ScopedSettings settings(test::mirrorSettings(whole.base()));
  progressState().beginTransfer("Загрузка", kObjectSize, 1);
  Error finished = download(client_.path(), entry_);
  ASSERT_TRUE(finished.ok()) << finished.text();
  EXPECT_TRUE(test::readTestFile(target()) == content_);
  EXPECT_FALSE(test::pathExists(part()));
  // The kept part is no transfer: the progress speaks only of the rest that came.
  EXPECT_EQ(progressState().progressText().text, "Загрузка: 0 из 0 МБ (100%), файлов 0 из 1");
  // The progress state is shared by the whole process, so its counters are cleared for what runs
  // next.
  progressState().clearCounters();
  EXPECT_EQ(rest.ranges(), std::vector<std::string>{"bytes=" + std::to_string(kObjectSize * 9 / 10) + "-"});
  // 2097152 - 1887436 = 209716 bytes: nothing that was already on the disk is sent again.
  EXPECT_EQ(rest.sent(), kObjectSize - kObjectSize * 9 / 10);
  EXPECT_EQ(test::listFolder(client_.sub("Data")), std::vector<std::string>{"big.pak"});
}

TEST_F(DownloadResumeTest, ABodyThatBreaksOffGoesOnAtTheNextMirrorWithoutLosingWhatItHad) {
  test::FakeMirror cutting;
  test::FakeMirror whole;
  ObjectServer cut(cutting, content_, Serving::CutAt90);
  ObjectServer rest(whole, content_, Serving::Ranges);
  // The bases are separated by "|", and `mirrorSettings` starts the rotation at the first, so the
  // cutting mirror is asked before the whole one.
  ScopedSettings settings(test::mirrorSettings(cutting.base() + "|" + whole.base()));
  Error finished = download(client_.path(), entry_);
  ASSERT_TRUE(finished.ok()) << finished.text();
  EXPECT_TRUE(test::readTestFile(target()) == content_);
  // 1887436 bytes from the first mirror and 209716 from the second make 2097152, so no byte was
  // sent twice within this one call.
  EXPECT_EQ(cut.sent() + rest.sent(), kObjectSize);
  EXPECT_FALSE(test::pathExists(part()));
}

TEST_F(DownloadResumeTest, EveryWrongMirrorOrPartStillGivesTheRightFile) {
  struct Case {
    const char* name;
    Serving serving;
    std::string kept;          // the part found on the disk
    // Where a range request fails and the whole object follows, this is 1048576 + 2097152 =
    // 3145728 bytes. It is 2097152 where one whole reply is enough, and 0 where the part is
    // already complete.
    size_t mostSent;           // what the mirror may send at most
    // Two requests mean that the resumed one was given up, either for its Content-Range or because
    // the joined bytes had the wrong digest, and the object was then fetched from the start.
    size_t requests;
  };
  const std::string wrongBytes = objectContent('z').substr(0, kObjectSize / 2);
  const Case cases[] = {
      {"a server that ignores Range", Serving::IgnoresRange, content_.substr(0, kObjectSize / 2),
       kObjectSize, 1},
      {"a 206 for another range", Serving::WrongRange, content_.substr(0, kObjectSize / 2),
       kObjectSize + kObjectSize / 2, 2},
      {"a 206 for a part longer than the object", Serving::Ranges,
       content_.substr(0, kObjectSize / 2) + std::string(kObjectSize, 'x'), kObjectSize, 1},
      {"a part longer than the object", Serving::Ranges, content_ + "tail", kObjectSize, 1},
      {"a part with wrong bytes", Serving::Ranges, wrongBytes, kObjectSize + kObjectSize / 2, 2},
      {"a part that is the whole object", Serving::Ranges, content_, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder and mirror, so no part, request or byte count carries over.
    test::ScopedTempDir client;
    test::FakeMirror mirror;
    ObjectServer object(mirror, content_, c.serving);
    ScopedSettings settings(test::mirrorSettings(mirror.base()));
    const std::string kept = keptPartPath(client.sub("Data"), entry_.Hash);
    test::writeTestFile(kept, c.kept);
    Error finished = download(client.path(), entry_);
    ASSERT_TRUE(finished.ok()) << finished.text();
    EXPECT_TRUE(test::readTestFile(client.sub(entry_.Path)) == content_);
    EXPECT_FALSE(test::pathExists(kept));
    // An upper bound, because a client that rejects a reply may hang up before the whole body has
    // been sent.
    EXPECT_LE(object.sent(), c.mostSent);
    EXPECT_EQ(object.ranges().size(), c.requests);
  }
}

TEST_F(DownloadResumeTest, SmallObjectsKeepNothing) {
  const std::string small(1000, 's');
  const manifestFile entry = entryFor("small", small);
  test::FakeMirror mirror;
  mirror.handle("o/" + entry.Hash, [&](const httplib::Request&, httplib::Response& reply) {
    reply.set_content_provider(small.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends 500 of the 1000 bytes announced and the
                                 // second breaks off, so the download fails halfway.
                                 if (offset > 0) return false;
                                 sink.write(small.data(), 500);
                                 return true;
                               });
  });
  ScopedSettings settings(test::mirrorSettings(mirror.base()));
  EXPECT_TRUE(download(client_.path(), entry).failed());
  // Neither a kept part nor a temporary file may remain after the failure.
  EXPECT_TRUE(test::listFolder(client_.path()).empty());
}

}  // namespace
}  // namespace talmor
