#include "update/verified_download.h"

#include <chrono>
#include <optional>

#include "core/digest.h"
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

// One transfer into a verified sink, counted on the progress record as it arrives. The first
// failure stops the transfer and is kept.
class Transfer {
 public:
  Transfer(std::string folder, std::string expected)
      : sink_({std::move(folder), kUpdateTempPrefix, kTempMode,
                static_cast<uint64_t>(kReadLimit), ""}),
        expected_(std::move(expected)) {}

  bool onHead(const ReplyHead& head) {
    if (head.declaredLength && *head.declaredLength > kPackageSizeLimit) {
      failure_ = Error(kTooLarge);
      return false;
    }
    progressState().beginTransfer(kPhase, head.declaredLength.value_or(0), 1);
    began_ = true;
    failure_ = sink_.open();
    return failure_.ok();
  }

  bool onBody(const char* data, size_t size) {
    const uint64_t before = sink_.held();
    const bool more = sink_.write(data, size);
    failure_ = sink_.error();
    progressState().write(static_cast<int64_t>(sink_.held() - before));
    return more;
  }

  // The outcome once the request is over; `requestError` is updateGet's.
  Result<std::string> finish(Error requestError) {
    Error error = failure_.failed() ? failure_ : requestError;
    if (error.ok() && !sink_.isOpen()) error = Error(kMismatch);
    if (error.ok()) error = sink_.close();
    if (error.ok() && (sink_.held() > static_cast<uint64_t>(kPackageSizeLimit) ||
                       !sink_.matches(sink_.held(), expected_))) {
      error = Error(kMismatch);
    }
    if (began_) progressState().clearCounters();
    if (error.failed()) return error;  // the temporary file goes with the sink
    return sink_.release();
  }

 private:
  VerifiedSink sink_;
  std::string expected_;
  bool began_ = false;
  Error failure_;
};

}  // namespace

Result<std::string> downloadVerified(const std::string& name, const std::string& digest,
                                     const std::string& folder) {
  if (!hashPattern(digest)) return Error(kNoDigest);
  Transfer transfer(folder, digest);
  Error requested = updateGet(
      name, kTimeLimit, [&transfer](const ReplyHead& head) { return transfer.onHead(head); },
      [&transfer](const char* data, size_t size) { return transfer.onBody(data, size); });
  return transfer.finish(requested);
}

}  // namespace talmor
