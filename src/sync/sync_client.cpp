#include "sync/sync_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/folder_status.h"
#include "core/unicode_case.h"
#include "sync/download.h"
#include "sync/game_files.h"
#include "sync/hand_over.h"
#include "sync/local_index.h"
#include "sync/manifest.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

constexpr char kClientFolder[] = "DaZedi";
constexpr char kIndexFile[] = "sync-index.json";
constexpr char kApprovedFile[] = "approved.sha256";
constexpr char kExecutablePath[] = "Main.app/Contents/MacOS/Main";
constexpr int kWorkers = 8;
constexpr size_t kSliceTasks = 8;
constexpr size_t kItemsPerTask = 512;  // fewer entries are not worth another task
constexpr size_t kFileCountStep = 100;
constexpr int64_t kDownloadedLineStep = 200;

// The progress record must read "Запуск игры" after a pass, whichever way it ends.
class PassEnd {
 public:
  PassEnd() = default;
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;
  ~PassEnd() { progressState().finishPass(); }
};

struct WorkList {
  std::vector<const manifestFile*> entries;
  int64_t totalBytes = 0;

  void add(const manifestFile& entry) {
    entries.push_back(&entry);
    totalBytes += entry.Size;
  }
};

std::string formatText(const char* format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

indexEntry entryFromStatus(const struct stat& status, std::string hash) {
  return {static_cast<int64_t>(status.st_size), modificationNanos(status), std::move(hash)};
}

// True when the index holds the entry's digest for a file of exactly this status.
bool indexConfirms(const LocalIndex& index, const std::string& key, const struct stat& status,
                   const manifestFile& entry) {
  auto known = index.find(key);
  return known != index.end() && known->second.Size == status.st_size &&
         known->second.MTime == modificationNanos(status) && known->second.Hash == entry.Hash;
}

// True when the file of `entry` in the client folder, whose status is `status`, already holds
// the entry's content; a file confirmed by hashing gets a fresh index entry (and `recorded` is
// set), so that the next pass need not read it again.
bool fileIsRight(const std::string& clientFolder, const struct stat& status,
                 const manifestFile& entry, LocalIndex& index, bool* recorded) {
  if (!S_ISREG(status.st_mode)) return false;
  if (static_cast<int64_t>(status.st_size) != entry.Size) return false;
  std::string key = indexKey(entry.Path);
  if (indexConfirms(index, key, status, entry)) return true;
  FileDigest digest = sum(joinPath(clientFolder, entry.Path));
  if (digest.error.failed() || digest.digest != entry.Hash) return false;
  index.insert_or_assign(std::move(key), entryFromStatus(status, std::move(digest.digest)));
  *recorded = true;
  return true;
}

struct CheckOutcome {
  WorkList work;
  std::optional<std::string> approvedCandidate;
  bool indexChanged = false;
};

// Runs `slice(first, step)` for interleaved slices of `count` items on a few tasks, this one
// included, and returns when all are done. Without tasks to spare this task runs every slice.
void runInSlices(size_t count, const std::function<void(size_t first, size_t step)>& slice) {
  const size_t tasks = std::clamp<size_t>(count / kItemsPerTask, 1, kSliceTasks);
  std::vector<std::thread> helpers;
  size_t started = 1;  // slice 0 is this task's own
  for (; started < tasks; ++started) {
    try {
      helpers.emplace_back(slice, started, tasks);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this task runs the slices left over
    }
  }
  slice(0, tasks);
  for (size_t first = started; first < tasks; ++first) slice(first, tasks);
  for (std::thread& helper : helpers) helper.join();
}

// The status of every entry's file, none where it cannot be read. The look-ups are independent
// system calls that mostly wait on the kernel's path walk, so a few tasks share them; each
// opens the folder for itself, as a FolderStatus is not shared.
std::vector<std::optional<struct stat>> readStatuses(const std::string& clientFolder,
                                                     const std::vector<manifestFile>& files) {
  std::vector<std::optional<struct stat>> statuses(files.size());
  runInSlices(files.size(), [&](size_t first, size_t step) {
    const FolderStatus folder(clientFolder);
    for (size_t i = first; i < files.size(); i += step) {
      Result<struct stat> status = folder.status(files[i].Path);
      if (status.ok()) statuses[i] = status.value();
    }
  });
  return statuses;
}

// Which entries the index, as it stands, confirms for the status of their file without
// hashing (what fileIsRight checks first). Reading the index only, the look-ups are shared out
// like the statuses.
std::vector<char> confirmedByIndex(const std::vector<manifestFile>& files,
                                   const std::vector<std::optional<struct stat>>& statuses,
                                   const LocalIndex& index) {
  std::vector<char> confirmed(files.size(), 0);
  runInSlices(files.size(), [&](size_t first, size_t step) {
    for (size_t i = first; i < files.size(); i += step) {
      const manifestFile& entry = files[i];
      const std::optional<struct stat>& status = statuses[i];
      confirmed[i] = status && !entry.Keep && S_ISREG(status->st_mode) &&
                     static_cast<int64_t>(status->st_size) == entry.Size &&
                     indexConfirms(index, indexKey(entry.Path), *status, entry);
    }
  });
  return confirmed;
}

// Compares every manifest entry, whose file has the status of the same place in `statuses`,
// with the client folder, in manifest order, in this task.
CheckOutcome checkFiles(const std::string& clientFolder, const std::vector<manifestFile>& files,
                        const std::vector<std::optional<struct stat>>& statuses,
                        LocalIndex& index) {
  CheckOutcome outcome;
  const std::vector<char> confirmed = confirmedByIndex(files, statuses, index);
  const auto total = static_cast<int64_t>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const manifestFile& entry = files[i];
    if (i % kFileCountStep == 0) progressState().setFileCounts(static_cast<int64_t>(i), total);
    if (equalFold(entry.Path, kExecutablePath)) outcome.approvedCandidate = entry.Hash;

    const std::optional<struct stat>& status = statuses[i];
    if (!status) {
      outcome.work.add(entry);
    } else if (entry.Keep) {
      continue;
    } else if (confirmed[i] && !outcome.indexChanged) {
      // Until a file is recorded, the index is the one the look-ups read.
      continue;
    } else if (!fileIsRight(clientFolder, *status, entry, index, &outcome.indexChanged)) {
      outcome.work.add(entry);
    }
  }
  return outcome;
}

// The download stage: eight workers fed one entry at a time by the calling task.
class DownloadStage {
 public:
  DownloadStage(const std::string& clientFolder, const WorkList& work, LocalIndex& index,
                const Reporter& report)
      : clientFolder_(clientFolder), work_(work), index_(index), report_(report) {}

  /// Runs every download that the first error does not stop; returns the success count and
  /// the first error. The index holds every success when this returns.
  SyncResult run() {
    const auto n = static_cast<int64_t>(work_.entries.size());
    say(formatText("Загрузка обновления: %d файлов, %.1f МБ", static_cast<int>(n),
                   static_cast<double>(work_.totalBytes) / 1e6));
    progressState().beginTransfer("Загрузка", work_.totalBytes, n);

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

    std::lock_guard<std::mutex> lock(resultLock_);
    return {successes_, firstError_};
  }

 private:
  void feedWorkers() {
    for (const manifestFile* entry : work_.entries) {
      {
        std::lock_guard<std::mutex> lock(resultLock_);
        if (firstError_.failed()) break;
      }
      handOver_.give(entry);
    }
    handOver_.close();
  }

  void work() {
    while (std::optional<const manifestFile*> entry = handOver_.take()) {
      Error error = download(clientFolder_, **entry);
      if (error.failed()) {
        recordFailure(std::move(error));
      } else {
        recordSuccess(**entry);
      }
    }
  }

  void recordFailure(Error error) {
    std::lock_guard<std::mutex> lock(resultLock_);
    if (firstError_.ok()) firstError_ = std::move(error);
  }

  void recordSuccess(const manifestFile& entry) {
    // Outside the lock: the status read costs a system call that the other workers need not
    // wait for.
    Result<struct stat> status = statFollow(joinPath(clientFolder_, entry.Path));
    std::string key = indexKey(entry.Path);

    std::lock_guard<std::mutex> lock(resultLock_);
    if (status.ok()) {
      index_.insert_or_assign(std::move(key), entryFromStatus(status.value(), entry.Hash));
    }
    ++successes_;
    progressState().setDoneFiles(successes_);
    if (successes_ % kDownloadedLineStep == 0) {
      say(formatText("Загружено %d из %d файлов", static_cast<int>(successes_),
                     static_cast<int>(work_.entries.size())));
    }
  }

  void say(const std::string& line) const {
    if (report_) report_(line);
  }

  const std::string& clientFolder_;
  const WorkList& work_;
  HandOver<const manifestFile*> handOver_;

  // The result lock: the first error, the success count, the index and every reporter call
  // of the workers. Taken before the progress lock, never after it.
  std::mutex resultLock_;
  Error firstError_;
  int64_t successes_ = 0;
  LocalIndex& index_;
  const Reporter& report_;
};

// Reads the local index on a task of its own; take() waits for it. Without a task the index
// is read by take() itself.
class IndexReading {
 public:
  explicit IndexReading(std::string path) : path_(std::move(path)) {
    try {
      reader_ = std::thread([this] { index_ = loadLocalIndex(path_);  });
    } catch (const std::system_error&) {
      // Read in take() instead.
    }
  }
  ~IndexReading() {
    if (reader_.joinable()) reader_.join();
  }
  IndexReading(const IndexReading&) = delete;
  IndexReading& operator=(const IndexReading&) = delete;

  StoredIndex take() {
    if (reader_.joinable()) {
      reader_.join();
    } else {
      index_ = loadLocalIndex(path_);
    }
    return std::move(index_);
  }

 private:
  std::string path_;
  StoredIndex index_;
  std::thread reader_;
};

// Frees the pass's large tables on a task of its own: tens of thousands of entries take
// milliseconds to give back, which the caller need not wait for (and a launcher that ends
// right after the pass does not wait at all). Without a task to spare they are freed here.
void releaseInBackground(LocalIndex index, manifest listed) {
  try {
    std::thread([index = std::move(index), listed = std::move(listed)] {}).detach();
  } catch (const std::system_error&) {
    // Freed on return.
  }
}

// Writes approved.sha256 when the executable in the client folder has the candidate digest.
Error approveExecutable(const std::string& root, const std::string& clientFolder,
                        const std::string& candidate) {
  FileDigest digest = sum(joinPath(clientFolder, kExecutablePath));
  if (digest.error.failed() || digest.digest != candidate) return Error::none();
  return replaceFile(joinPath(root, kApprovedFile), digest.digest);
}

}  // namespace

SyncResult syncClient(const std::string& root, const Reporter& report) {
  const std::string clientFolder = joinPath(root, kClientFolder);
  const std::string indexPath = joinPath(root, kIndexFile);
  progressState().setPhase("Проверка обновлений");
  PassEnd passEnd;

  // Only this pass writes the index, so it can be read while the manifest is on its way.
  IndexReading pendingIndex(indexPath);
  Result<manifest> fetched = fetchManifest();
  if (!fetched.ok()) return {0, fetched.error()};
  const std::vector<manifestFile>& files = fetched.value().Files;
  // From here on the pass may write into the game folder.
  const PassMarker marker(root, clientFolder);

  progressState().setPhase("Проверка файлов игры");
  // The statuses need only the manifest: they are read while the index may still be on its way.
  std::vector<std::optional<struct stat>> statuses = readStatuses(clientFolder, files);
  StoredIndex stored = pendingIndex.take();
  LocalIndex& index = stored.entries;
  CheckOutcome checked = checkFiles(clientFolder, files, statuses, index);

  int64_t fetchedFiles = 0;
  if (!checked.work.entries.empty()) {
    SyncResult downloaded = DownloadStage(clientFolder, checked.work, index, report).run();
    writeLocalIndex(indexPath, index);
    if (downloaded.error.failed()) return downloaded;
    fetchedFiles = downloaded.count;
  } else if (checked.indexChanged || !stored.upToDate) {
    // Rewriting a file that already holds these very bytes would change nothing but its time.
    writeLocalIndex(indexPath, index);
  }
  releaseInBackground(std::move(index), std::move(fetched).value());

  if (checked.approvedCandidate) {
    Error approved = approveExecutable(root, clientFolder, *checked.approvedCandidate);
    if (approved.failed()) return {fetchedFiles, approved};
  }
  return {fetchedFiles, Error::none()};
}

}  // namespace talmor
