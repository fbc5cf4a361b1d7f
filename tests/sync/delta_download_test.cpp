/*
 * Runs `download` with an older version of a file, or a moved copy of it, already on the disk, and
 * tells from the mirror's access log how the new bytes were obtained. A test calls `serve`, which
 * lays out the object and its block list, starts nginx and installs settings for it, then places
 * the local file and downloads. `objectReplies` then separates range replies (206) from whole ones
 * (200), while the finished file must equal the new version either way. `serve` comes first
 * because the mirror's address is known only once it runs.
 */
#include "sync/delta_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "support/block_lists.h"
#include "support/mirror_tree.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/block_signature.h"
#include "sync/download.h"
#include "sync/fake_mirror.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

// Random bytes of the next seed of `random`.
std::string randomBytes(size_t size, std::mt19937& random) {
  // Each call draws one number from `random`, so successive calls give different bytes while a
  // fixed first seed repeats the same run.
  return test::randomBytes(size, static_cast<unsigned>(random()));
}

// A 16 MiB file and a new version of it: two edits and 3,000,000 bytes inserted.
struct Versions {
  std::string old;
  std::string changed;
};

// Built once at the first call and shared by the tests, which must not change it; they copy a
// string before damaging it.
const Versions& versions() {
  static const Versions made = [] {
    std::mt19937 random(11);
    Versions v;
    v.old = randomBytes(16 << 20, random);
    v.changed = v.old;
    // Both replacements keep the length, so their offsets are those of the old file. The insertion
    // comes last and moves what follows it: the edit at 9000001 ends up at 12000001, and the size
    // grows from 16777216 to 19777216.
    v.changed.replace(1000003, 4096, randomBytes(4096, random));
    v.changed.replace(9000001, 100, randomBytes(100, random));
    v.changed.insert(5000000, randomBytes(3000000, random));
    return v;
  }();
  return made;
}

class DeltaDownloadTest : public ::testing::Test {
 protected:
  // Serves the new version's object with `sideFile` beside it ("" for none), from an nginx
  // with `extra` in its server block.
  void serve(const std::string& sideFile, const std::string& extra = "") {
    test::writeMirrorTree(mirrorFolder_, {{"data/big.pak", versions().changed}});
    if (!sideFile.empty()) {
      // The side file lies beside the object under the object's hash plus ".blocks".
      test::writeTestFile(mirrorFolder_ + "/client/o/" + entry_.Hash + ".blocks", sideFile);
    }
    const std::string root = mirrorFolder_;
    mirror_ = std::make_unique<test::NginxMirror>([root, extra](int port) {
      const test::TestTls& tls = test::testTls();
      return "server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
             "  ssl_certificate " + tls.certFile + ";\n  ssl_certificate_key " + tls.keyFile +
             ";\n  root " + root + ";\n  " + extra + "\n}\n";
    });
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
    // `emplace` ends the settings of an earlier `serve` before it installs the new ones, so a test
    // may serve repeatedly.
    settings_.emplace(test::mirrorSettings(mirror_->base()));
  }

  // The object's requests in the access log, by status.
  size_t objectReplies(const std::string& status) const {
    size_t count = 0;
    for (const std::string& line : mirror_->accessLog()) {
      // The spaces keep the status from matching digits inside a longer number. The line must also
      // end with the object's own path, so requests for its ".blocks" file are not counted.
      if (line.find(" " + status + " ") != std::string::npos &&
          line.ends_with("/client/o/" + entry_.Hash)) {
        ++count;
      }
    }
    return count;
  }

  std::string target() const { return client_.sub("data/big.pak"); }

  manifestFile entry_ = [] {
    manifestFile entry;
    entry.Path = "data/big.pak";
    entry.Size = static_cast<int64_t>(versions().changed.size());
    entry.Hash = sha256Hex(versions().changed);
    return entry;
  }();
  // Members are destroyed in reverse order: the settings go first, then nginx, and last the
  // folders it serves from.
  test::ScopedTempDir temp_;
  test::ScopedTempDir client_;
  std::string mirrorFolder_ = temp_.sub("mirror");
  std::unique_ptr<test::NginxMirror> mirror_;
  std::optional<ScopedSettings> settings_;
};

TEST_F(DeltaDownloadTest, BuildsTheNewVersionFromTheOldOneAndTheChangedRanges) {
  serve(test::blockList(versions().changed));
  test::writeTestFile(target(), versions().old, 0600);
  // The transfer is announced with the full 19777216 bytes, so the total of 3 МБ expected below
  // shows that the delta lowered it.
  progressState().beginTransfer("Загрузка", entry_.Size, 1);
  ASSERT_TRUE(download(client_.path(), entry_).ok());
  EXPECT_EQ(test::readTestFile(target()), versions().changed);
  EXPECT_EQ(objectReplies("200"), 0u);
  EXPECT_GE(objectReplies("206"), 2u);
  // Only the inserted bytes and the blocks around the changes were expected and received.
  EXPECT_TRUE(progressState().progressText().text.starts_with("Загрузка: 3 из 3 МБ (100%)"))
      << progressState().progressText().text;
  progressState().finishPass();
  EXPECT_EQ(test::listFolder(client_.sub("data")), std::vector<std::string>{"big.pak"});
}

TEST_F(DeltaDownloadTest, AnythingAmissGivesTheWholeDownload) {
  std::string damaged = test::blockList(versions().changed);
  // One flipped bit past the header leaves the list's length and header as they were.
  damaged[kSignatureHeaderSize + 40] ^= 1;
  std::string foreign = versions().changed;
  // The foreign list is well formed and covers the same number of bytes, but it describes content
  // that differs in its first byte.
  foreign[0] ^= 1;
  struct Case {
    const char* name;
    std::string sideFile;
    std::string server;
  };
  const Case cases[] = {
      {"no side file", "", ""},
      {"damaged", damaged, ""},
      {"another object's", test::blockList(foreign), ""},
      {"ranges ignored", test::blockList(versions().changed), "max_ranges 0;"},
  };
  for (const Case& c : cases) {
    serve(c.sideFile, c.server);
    // The previous round left the new version here, so the old one is put back for each case.
    test::writeTestFile(target(), versions().old, 0600);
    ASSERT_TRUE(download(client_.path(), entry_).ok()) << c.name;
    EXPECT_EQ(test::readTestFile(target()), versions().changed) << c.name;
    // A mirror that ignores ranges starts each range request's whole object, which is dropped.
    EXPECT_GE(objectReplies("200"), 1u) << c.name;
    EXPECT_EQ(objectReplies("206"), 0u) << c.name;
    EXPECT_EQ(test::listFolder(client_.sub("data")), std::vector<std::string>{"big.pak"});
    // Stops this round's nginx before the next `serve` rewrites the folder it reads.
    mirror_.reset();
  }
}

TEST_F(DeltaDownloadTest, AFileThatMovedIsCopiedUnlessItChangedSinceItWasRecorded) {
  serve("");
  const std::string moved = client_.sub("old/place.pak");
  test::writeTestFile(moved, versions().changed, 0600);
  struct stat status;
  ASSERT_EQ(::stat(moved.c_str(), &status), 0);
  // Path, size and modification time together are the record that the file on the disk is compared
  // with before it is copied.
  const SameContent recorded{moved, entry_.Size, modificationNanos(status)};
  ASSERT_TRUE(download(client_.path(), entry_, nullptr, nullptr, {recorded}).ok());
  EXPECT_EQ(test::readTestFile(target()), versions().changed);
  // An empty log means that not even a side file was asked for: the bytes came from the moved file
  // alone.
  EXPECT_TRUE(mirror_->accessLog().empty());

  SameContent stale = recorded;
  // One nanosecond is enough to make the record stale. The object is then fetched whole, although
  // the target already holds the right bytes from the first download.
  stale.mtime += 1;
  ASSERT_TRUE(download(client_.path(), entry_, nullptr, nullptr, {stale}).ok());
  EXPECT_EQ(objectReplies("200"), 1u);
}

}  // namespace
}  // namespace talmor
