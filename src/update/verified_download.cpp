#include "update/verified_download.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/file_system.h"
#include "net/verified_sink.h"
#include "sync/progress_state.h"
#include "update/update_channel.h"

namespace talmor {
namespace {

constexpr char kNoDigest[] = "Нет контрольной суммы обновления";
constexpr char kTooLarge[] = "Файл обновления слишком велик";
constexpr char kMismatch[] = "Контрольная сумма обновления не совпала";
constexpr char kPhase[] = "Обновление лаунчера";
constexpr mode_t kTempMode = 0600;
constexpr std::chrono::minutes kTimeLimit{10};
// One byte more than a package may hold, so that a longer body shows without reading it all.
constexpr int64_t kReadLimit = kPackageSizeLimit + 1;

// One transfer into a verified sink, counted on the progress record as it arrives, going on
// from the package's kept part when there is one. The first failure stops the transfer and is
// kept.
class Transfer {
 public:
  Transfer(const std::string& folder, std::string expected)
      : sink_({folder, kUpdateTempPrefix, kTempMode, static_cast<uint64_t>(kReadLimit),
               joinPath(folder, kUpdatePartPrefix + expected)}),
        expected_(std::move(expected)) {}

  // The byte to go on from: what the kept part holds.
  int64_t resumeFrom() {
    failure_ = sink_.resumeKept();
    if (failure_.failed() || sink_.held() > static_cast<uint64_t>(kPackageSizeLimit)) return 0;
    resumed_ = sink_.held() > 0;
    return static_cast<int64_t>(sink_.held());
  }
  bool resumed() const { return resumed_; }

  bool onHead(const ReplyHead& head) {
    const int64_t start = head.status == 206 ? static_cast<int64_t>(sink_.held()) : 0;
    if (head.declaredLength && start + *head.declaredLength > kPackageSizeLimit) {
      failure_ = Error(kTooLarge);
      return false;
    }
    progressState().beginTransfer(
        kPhase, head.declaredLength ? start + *head.declaredLength : 0, 1);
    began_ = true;
    if (start == 0) failure_ = sink_.rewind();
    if (failure_.ok()) failure_ = sink_.open();
    if (failure_.ok()) progressState().write(start);
    return failure_.ok();
  }

  bool onBody(const char* data, size_t size) {
    const uint64_t before = sink_.held();
    const bool more = sink_.write(data, size);
    failure_ = sink_.error();
    progressState().write(static_cast<int64_t>(sink_.held() - before));
    return more;
  }

  // The outcome once the request is over; `requestError` is updateGet's. What the mirror cut
  // off stays as the kept part; anything else that failed goes.
  Result<std::string> finish(Error requestError) {
    Error error = failure_.failed() ? failure_ : requestError;
    if (error.ok() && !sink_.isOpen()) error = Error(kMismatch);
    if (error.ok()) error = sink_.close();
    if (error.ok() && (sink_.held() > static_cast<uint64_t>(kPackageSizeLimit) ||
                       !sink_.matches(sink_.held(), expected_))) {
      error = Error(kMismatch);
    }
    if (began_) progressState().clearCounters();
    if (error.failed()) {
      if (failure_.failed() || requestError.ok()) sink_.discard();
      return error;
    }
    return sink_.release();
  }

 private:
  VerifiedSink sink_;
  std::string expected_;
  bool began_ = false;
  bool resumed_ = false;
  Error failure_;
};

}  // namespace

Result<std::string> downloadVerified(const std::string& name, const std::string& digest,
                                     const std::string& folder) {
  if (!hashPattern(digest)) return Error(kNoDigest);
  // Only the part of the package being fetched is worth going on with.
  removeOtherParts(folder, kUpdatePartPrefix, kUpdatePartPrefix + digest);
  // A kept part whose bytes are not the package's shows only at the end: the package is then
  // fetched once more, whole.
  for (int round = 0;; ++round) {
    Transfer transfer(folder, digest);
    const int64_t from = transfer.resumeFrom();
    Error requested = updateGet(
        name, kTimeLimit, [&transfer](const ReplyHead& head) { return transfer.onHead(head); },
        [&transfer](const char* data, size_t size) { return transfer.onBody(data, size); }, from);
    Result<std::string> finished = transfer.finish(requested);
    if (finished.ok() || !transfer.resumed() || round > 0 ||
        finished.error().text() != kMismatch) {
      return finished;
    }
  }
}

}  // namespace talmor
