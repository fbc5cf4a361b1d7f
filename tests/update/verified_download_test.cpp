/*
 * Runs downloadVerified against a test mirror and looks at the returned path or error text, the
 * target folder and the progress record reached through progressState(). A test scripts the
 * mirror's answer with stream() or refuse(), then downloads into a temporary folder. The fixture
 * plants a marker phase first, so a refusal before the transfer (marker still there) can be told
 * from a failure during it (update phase, no bar). Some tests also sample the progress from the
 * mirror's block callback, while the download is running.
 */
#include "update/verified_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "core/digest.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/update_mirror.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

using Paths = std::vector<std::string>;

constexpr char kName[] = "Talmor-macOS.zip";
constexpr char kPath[] = "/m/updates/Talmor-macOS.zip";
constexpr char kPhase[] = "Обновление лаунчера";
constexpr char kUntouched[] = "(untouched)";
constexpr char kMismatch[] = "Контрольная сумма обновления не совпала";
// 64 * 1024 * 1024. The tests pin both sides of it: a package of exactly this size is kept, a
// declared length one byte above is refused.
constexpr int64_t kLimit = 67108864;
constexpr int64_t kMiB = 1024 * 1024;

// The only base given ends in /m/client/, while the tests serve the package at /m/updates/, so a
// download succeeds only when the update address is derived from the client base.
Settings mirrorSettings(const test::UpdateMirror& mirror) {
  Settings chosen;
  chosen.syncBases = mirror.url("/m/client/");
  chosen.testCaPem = test::testTls().caPem;
  return chosen;
}

class VerifiedDownloadTest : public testing::Test {
 protected:
  VerifiedDownloadTest() { progressState().setPhase(kUntouched); }

  Result<std::string> download(const std::string& digest) {
    return downloadVerified(kName, digest, dir_.path());
  }
  // The counters read 0 exactly when the progress text is the phase alone with no bar.
  static ProgressText progress() { return progressState().progressText(); }
  // Keeps what the progress record said while the mirror was sending. The mirror's last
  // block may be noticed after the launcher has read it and cleared the counters, so a
  // reading that shows a bar is never replaced by a later one without.
  test::UpdateMirror::OnBlock watchProgress() {
    return [this](int64_t) {
      // The mirror calls this while the test is still inside download(), so writes to seen_ are
      // serialized.
      std::lock_guard<std::mutex> lock(mutex_);
      ProgressText now = progress();
      // Readings of -1, 40, 90, -1 leave 90.
      if (seen_.percent < 0 || now.percent >= 0) seen_ = now;
    };
  }

  test::ScopedTempDir dir_;
  test::UpdateMirror mirror_;
  // Members are built in declaration order and destroyed in reverse: mirror_ must exist before its
  // address goes into the settings, and the settings are gone before the mirror is.
  ScopedSettings active_{mirrorSettings(mirror_)};
  std::mutex mutex_;
  ProgressText seen_;
};

TEST_F(VerifiedDownloadTest, KeepsAVerifiedPackageOfExactlyTheLimit) {
  // Body and declared length both equal the limit, so a check that refused at the limit instead of
  // above it would fail here.
  mirror_.stream(kPath, kLimit, kLimit, -1, watchProgress());
  Result<std::string> got = download(test::UpdateMirror::streamedDigest(kLimit));
  ASSERT_TRUE(got.ok()) << got.error().text();

  // rfind with start 0 matches only at the beginning, so this is a prefix test; the rest of the
  // name is left open.
  EXPECT_EQ(got.value().rfind(dir_.path() + "/.talmor-update-", 0), 0u) << got.value();
  EXPECT_EQ(test::listFolder(dir_.path()).size(), 1u);
  struct stat status;
  ASSERT_EQ(::stat(got.value().c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only permissions: read
  // and write for the owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, kLimit);
  EXPECT_EQ(sum(got.value()).digest, test::UpdateMirror::streamedDigest(kLimit));

  EXPECT_EQ(seen_.text.rfind(std::string(kPhase) + ": ", 0), 0u) << seen_.text;
  EXPECT_GE(seen_.percent, 0);
  EXPECT_EQ(progress().text, kPhase);
  EXPECT_EQ(progress().percent, -1);
}

TEST_F(VerifiedDownloadTest, WithoutADeclaredLengthTheBarStaysAway) {
  // A declared length of -1 means none is sent, so there is no total to work a percentage from.
  mirror_.stream(kPath, 3 * kMiB, -1, -1, watchProgress());
  Result<std::string> got = download(test::UpdateMirror::streamedDigest(3 * kMiB));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(seen_.text, kPhase);
  EXPECT_EQ(seen_.percent, -1);
}

TEST_F(VerifiedDownloadTest, RefusesAMissingOrMalformedDigestWithoutARequest) {
  // Empty, the right length but upper case, and lower case but one digit short.
  for (const std::string& digest : {std::string(), std::string(64, 'A'), std::string(63, 'a')}) {
    EXPECT_EQ(download(digest).error().text(), "Нет контрольной суммы обновления");
  }
  EXPECT_EQ(mirror_.requests(), Paths{});
  EXPECT_EQ(progress().text, kUntouched);
}

TEST_F(VerifiedDownloadTest, ADeclaredLengthAboveTheLimitIsRefusedBeforeAnything) {
  // The body itself is only 1 MiB, so nothing but the declared length can cause the refusal.
  mirror_.stream(kPath, kMiB, kLimit + 1);
  EXPECT_EQ(download(test::UpdateMirror::streamedDigest(kMiB)).error().text(),
            "Файл обновления слишком велик");
  // The transfer never began, so no temporary file was ever made.
  EXPECT_EQ(progress().text, kUntouched);
  EXPECT_EQ(test::listFolder(dir_.path()), Paths{});
}

TEST_F(VerifiedDownloadTest, ARefusalLeavesTheProgressAlone) {
  mirror_.refuse(kPath, 404);
  // The digest is well formed, so the request does go out and the status is what stops the
  // download.
  EXPECT_EQ(download(std::string(64, 'a')).error().text(), "Сервер обновлений ответил 404");
  EXPECT_EQ(progress().text, kUntouched);
}

TEST_F(VerifiedDownloadTest, FailuresAfterTheStartLeaveNothingAndClearTheCounters) {
  const int64_t size = 70 * kMiB;
  const struct {
    const char* what;
    int64_t size;
    int64_t declared;
    // -1 sends the whole body; otherwise the connection's body ends after this many bytes.
    int64_t cutAfter;
    std::string digest;
    std::string error;  // "" for the transport's own text
  } cases[] = {
      {"70 MiB without a declared length", size, -1, -1,
       test::UpdateMirror::streamedDigest(kLimit), kMismatch},
      {"another digest", kMiB, kMiB, -1, std::string(64, 'a'), kMismatch},
      {"a body that breaks off", kMiB, kMiB, kMiB / 2, test::UpdateMirror::streamedDigest(kMiB),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mirror_.stream(kPath, c.size, c.declared, c.cutAfter);
    // The constructor plants the marker once per test, not per case. Without this, the phase left
    // by one case would satisfy the check in the next.
    progressState().setPhase(kUntouched);
    Error error = download(c.digest).error();
    if (c.error.empty()) {
      EXPECT_TRUE(error.failed());
      // Half a body has the wrong digest too, so this makes sure the break itself is reported.
      EXPECT_NE(error.text(), kMismatch);
    } else {
      EXPECT_EQ(error.text(), c.error);
    }
    EXPECT_EQ(progress().text, kPhase);
    EXPECT_EQ(progress().percent, -1);
    // A body cut off leaves what arrived for the next download to go on from, and nothing else.
    EXPECT_EQ(test::listFolder(dir_.path()),
              c.cutAfter < 0 ? Paths{} : Paths{std::string(kUpdatePartPrefix) + c.digest});
  }
}

TEST_F(VerifiedDownloadTest, ACutOffDownloadGoesOnWhereItStopped) {
  const std::string digest = test::UpdateMirror::streamedDigest(kMiB);
  mirror_.stream(kPath, kMiB, kMiB, kMiB / 2);
  EXPECT_TRUE(download(digest).error().failed());
  const std::string part = dir_.path() + "/" + kUpdatePartPrefix + digest;
  EXPECT_EQ(test::readTestFile(part), test::UpdateMirror::streamedBytes(0, kMiB / 2));

  std::atomic<int64_t> firstBlockEnd{-1};
  mirror_.stream(kPath, kMiB, kMiB, -1, [&](int64_t sent) {
    // A failed exchange overwrites its expected value, so each call needs a fresh -1. Only the
    // first block finds -1 in firstBlockEnd; later ones leave it alone.
    int64_t none = -1;
    firstBlockEnd.compare_exchange_strong(none, sent);
  });
  Result<std::string> finished = download(digest);
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ(test::readTestFile(finished.value()), test::UpdateMirror::streamedBytes(0, kMiB));
  EXPECT_GT(firstBlockEnd.load(), kMiB / 2);  // the mirror sent nothing before the half
  // The finished package still bears the partial file's name, so a resumed download adds no second
  // entry.
  EXPECT_EQ(test::listFolder(dir_.path()), Paths{std::string(kUpdatePartPrefix) + digest});
}

// The digest is well formed and the mirror is ready, so the missing folder is the only obstacle.
// The phase is already set when the open fails, hence the check that the bar is gone.
TEST_F(VerifiedDownloadTest, AFolderThatCannotHoldTheFileGivesTheSystemsText) {
  mirror_.stream(kPath, kMiB, kMiB);
  Error error = downloadVerified(kName, std::string(64, 'a'), dir_.sub("missing")).error();
  EXPECT_EQ(error.text().rfind("open " + dir_.sub("missing") + "/.talmor-update-", 0), 0u)
      << error.text();
  EXPECT_TRUE(error.text().ends_with(": No such file or directory"));
  EXPECT_EQ(progress().text, kPhase);
  EXPECT_EQ(progress().percent, -1);
}

}  // namespace
}  // namespace talmor
