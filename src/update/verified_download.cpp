#include "update/verified_download.h"

#include <chrono>
#include <optional>

#include "core/digest.h"
#include "core/temp_file.h"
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

// One transfer into a temporary file: the file, the running digest and the progress counter
// are fed chunk by chunk in that order. The first failure stops the transfer and is kept.
class Transfer {
 public:
  Transfer(std::string folder, std::string expected)
      : folder_(std::move(folder)), expected_(std::move(expected)) {}

  bool onHead(const ReplyHead& head) {
    if (head.declaredLength && *head.declaredLength > kPackageSizeLimit) {
      failure_ = Error(kTooLarge);
      return false;
    }
    progressState().beginTransfer(kPhase, head.declaredLength.value_or(0), 1);
    began_ = true;
    Result<TempFile> created = TempFile::create(folder_, kUpdateTempPrefix, kTempMode);
    if (!created.ok()) {
      failure_ = created.error();
      return false;
    }
    file_.emplace(std::move(created).value());
    return true;
  }

  bool onBody(const char* data, size_t size) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(size, kReadLimit - received_));
    Error written = file_->write(data, take);
    if (written.failed()) {
      failure_ = written;
      return false;
    }
    digest_.update(data, take);
    progressState().write(take);
    received_ += static_cast<int64_t>(take);
    return received_ < kReadLimit;
  }

  // The outcome once the request is over; `requestError` is updateGet's.
  Result<std::string> finish(Error requestError) {
    Error error = failure_.failed() ? failure_ : requestError;
    if (error.ok() && !file_) error = Error(kMismatch);
    if (error.ok()) error = file_->close();
    if (error.ok() && (received_ > kPackageSizeLimit || digest_.hexDigest() != expected_)) {
      error = Error(kMismatch);
    }
    if (began_) progressState().clearCounters();
    if (error.failed()) return error;  // the temporary file goes with this object
    return file_->release();
  }

 private:
  std::string folder_;
  std::string expected_;
  std::optional<TempFile> file_;
  Sha256 digest_;
  int64_t received_ = 0;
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
