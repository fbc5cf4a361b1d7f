#include "sync/download_stage.h"

#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "core/file_system.h"
#include "sync/download.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

constexpr int kWorkers = 8;
constexpr int64_t kDownloadedLineStep = 200;

std::string formatText(const char* format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

}  // namespace

SyncResult DownloadStage::run() {
  const auto n = static_cast<int64_t>(work_.entries.size());
  say(formatText("Загрузка обновления: %d файлов, %.1f МБ", static_cast<int>(n),
                 static_cast<double>(work_.totalBytes) / 1e6));
  progressState().beginTransfer("Загрузка", work_.totalBytes, n);
  // Read by the workers only: the index is not changed before they start.
  copies_ = LocalCopies(clientFolder_, files_, work_.entries, index_);

  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error& failure) {
      // Without its full set of workers the pass stops like after a failed download.
      recordFailure(Error(std::string("Не удалось запустить загрузку: ") + failure.what()));
      break;
    }
  }
  feedWorkers();
  for (std::thread& worker : workers) worker.join();

  // The downloads' names reach the disk before the index that vouches for them.
  Error flushed = folders_.flush(Flush::Ordered);
  std::lock_guard<std::mutex> lock(resultLock_);
  return {successes_, firstError_.failed() ? firstError_ : flushed};
}

void DownloadStage::feedWorkers() {
  for (uint32_t entry : work_.entries) {
    {
      std::lock_guard<std::mutex> lock(resultLock_);
      if (firstError_.failed()) break;
    }
    handOver_.give(entry);
  }
  handOver_.close();
}

void DownloadStage::work() {
  while (std::optional<uint32_t> entry = handOver_.take()) {
    const manifestFile file = files_[*entry];
    struct stat written {};
    bool kept = false;
    const std::string target = joinPath(clientFolder_, file.Path);
    Error error =
        download(clientFolder_, file, &written, &kept, copies_.find(file.Hash, target));
    if (kept) keptParts_.store(true);
    if (error.failed()) {
      recordFailure(std::move(error));
    } else {
      folders_.add(parentFolder(joinPath(clientFolder_, file.Path)));
      recordSuccess(file, written);
    }
  }
}

void DownloadStage::recordFailure(Error error) {
  std::lock_guard<std::mutex> lock(resultLock_);
  if (firstError_.ok()) firstError_ = std::move(error);
}

// `written` is the file's status as download() renamed it into place (all zero when it
// could not be read), taken from its open descriptor rather than by its path again.
void DownloadStage::recordSuccess(const manifestFile& file, const struct stat& written) {
  const std::string key = indexKey(file.Path);
  const bool known = written.st_ino != 0 || written.st_mode != 0;

  std::lock_guard<std::mutex> lock(resultLock_);
  if (known) {
    index_.set(key, indexEntry{static_cast<int64_t>(written.st_size),
                               modificationNanos(written), file.Hash});
  }
  ++successes_;
  progressState().setDoneFiles(successes_);
  if (successes_ % kDownloadedLineStep == 0) {
    say(formatText("Загружено %d из %d файлов", static_cast<int>(successes_),
                   static_cast<int>(work_.entries.size())));
  }
}

void DownloadStage::say(const std::string& line) const {
  if (report_) report_(line);
}

}  // namespace talmor
