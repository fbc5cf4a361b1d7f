#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/disk_flush.h"
#include "core/error.h"
#include "sync/hand_over.h"
#include "sync/local_copies.h"
#include "sync/local_index.h"
#include "sync/manifest.h"
#include "sync/sync_client.h"

namespace talmor {

/// The entries a pass has to fetch: places in the manifest, in manifest order, and their bytes.
struct WorkList {
  std::vector<uint32_t> entries;
  int64_t totalBytes = 0;

  void add(size_t i, int64_t size) {
    entries.push_back(static_cast<uint32_t>(i));
    totalBytes += size;
  }
};

/// The download stage of a pass: eight workers fed one entry at a time by the calling task,
/// each entry through download(). Says "Загрузка обновления: N файлов, X МБ" first and
/// "Загружено N из M файлов" every 200 files, and counts on the progress record.
class DownloadStage {
 public:
  DownloadStage(const std::string& clientFolder, const ManifestFiles& files, const WorkList& work,
                LocalIndex& index, const Reporter& report)
      : clientFolder_(clientFolder), files_(files), work_(work), index_(index), report_(report) {}
  DownloadStage(const DownloadStage&) = delete;
  DownloadStage& operator=(const DownloadStage&) = delete;

  /// Runs every download that the first error does not stop; returns the success count and
  /// the first error. The index holds every success when this returns.
  SyncResult run();

  /// Whether a download that failed left its kept part on the disk.
  bool keptParts() const { return keptParts_.load(); }

 private:
  void feedWorkers();
  void work();
  void recordFailure(Error error);
  void recordSuccess(const manifestFile& file, const struct stat& written);
  void say(const std::string& line) const;

  const std::string& clientFolder_;
  const ManifestFiles& files_;
  const WorkList& work_;
  HandOver<uint32_t> handOver_;
  LocalCopies copies_;
  FolderFlushes folders_;  // the folders of the downloads, flushed once the workers have ended

  // The result lock: the first error, the success count, the index and every reporter call
  // of the workers. Taken before the progress lock, never after it.
  std::mutex resultLock_;
  Error firstError_;
  int64_t successes_ = 0;
  LocalIndex& index_;
  const Reporter& report_;
  std::atomic<bool> keptParts_{false};
};

}  // namespace talmor
