#include "sync/sync_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "core/disk_flush.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "core/unicode_case.h"
#include "sync/game_files.h"
#include "sync/download_stage.h"
#include "sync/entry_decision.h"
#include "sync/index_format.h"
#include "sync/local_index.h"
#include "sync/manifest.h"
#include "sync/pass_lock.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

constexpr char kClientFolder[] = "DaZedi";
constexpr char kIndexFile[] = "sync-index.json";
constexpr char kApprovedFile[] = "approved.sha256";
constexpr char kExecutablePath[] = "Main.app/Contents/MacOS/Main";
constexpr size_t kAheadTasks = 8;
constexpr size_t kEntriesPerAheadTask = 128;  // fewer entries are not worth another task
// How far the tasks that look ahead may get in front of the entry being decided: it bounds
// what waits to be decided (and so the memory), whatever the manifest's length.
constexpr size_t kAheadWindow = 2048;
constexpr size_t kHashBlock = 256 * 1024;
constexpr size_t kFileCountStep = 100;

// The progress record must read "Запуск игры" after a pass, whichever way it ends.
class PassEnd {
 public:
  PassEnd() = default;
  PassEnd(const PassEnd&) = delete;
  PassEnd& operator=(const PassEnd&) = delete;
  ~PassEnd() { progressState().finishPass(); }
};

// One manifest entry as the look-ahead read it back, and what it found about its file, for
// the calling task to decide on.
struct Finding {
  using Kind = EntryLook;  // Hashed: `digest`, or `failed`
  // The entry.
  std::string path;
  int64_t listedSize = 0;
  Sha256Digest listedHash;
  bool keep = false;
  // Its file.
  Kind kind = Kind::Unreadable;
  bool failed = false;
  std::string key;           // the index key (Confirmed, Hashed)
  uint64_t indexSeen = 0;    // the index's changes() before it was looked at
  int64_t size = 0;
  int64_t mtime = 0;
  Sha256Digest digest;
};

// The index key of a manifest path into `out`, without a new allocation for plain ASCII.
void keyInto(std::string& out, std::string_view path) {
  out.assign(path);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out = indexKey(path);
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

// Hashes an entry's file below the open client folder through `block` (made at the first
// use); false when the file cannot be read to its end.
bool hashEntryFile(int folder, const std::string& clientFolder, const std::string& path,
                   std::unique_ptr<char[]>& block, Sha256Digest* digest) {
  if (!block) block.reset(new char[kHashBlock]);
  return hashFileAt(folder, path.c_str(), joinPath(clientFolder, path), block.get(), kHashBlock,
                    digest)
      .ok();
}

// Looks ahead of the calling task: reads the entries back, the status of each entry's file
// and, where the index does not confirm it, hashes it, on up to eight tasks, a bounded window
// ahead of the entry being decided. The decisions themselves stay with the calling task, in
// manifest order, so that every result is the one a check entry by entry gives. Entries go
// out in runs of up to kRun entries and kRunBytes of files, so that the tasks and the calling
// task meet once per run rather than once per entry, while a run of large files, which may
// all need hashing, is no longer than one of them.
class LookAhead {
 public:
  static constexpr size_t kRun = 64;
  static constexpr int64_t kRunBytes = 4 << 20;

  // `folder` may be -1: no file can be read then.
  LookAhead(int folder, const std::string& clientFolder, const ManifestFiles& files,
            const LocalIndex& index)
      : folder_(folder), clientFolder_(clientFolder), files_(files), index_(index),
        window_(std::max<size_t>(std::min(files.size(), kAheadWindow), 1)),
        findings_(window_), ready_(window_) {
    int64_t bytes = 0;
    ManifestFiles::Reader reader(files, 0, files.size());
    ManifestFiles::Entry entry;
    for (size_t i = 0; i < files.size(); ++i) {
      if (runStarts_.empty() || i - runStarts_.back() == kRun || bytes >= kRunBytes) {
        runStarts_.push_back(static_cast<uint32_t>(i));
        bytes = 0;
      }
      // An entry that cannot be read back ends the check when its turn comes; until then it
      // only counts for no bytes here.
      bytes += reader.next(&entry) ? entry.size : 0;
    }
    runStarts_.push_back(static_cast<uint32_t>(files.size()));
    for (auto& flag : ready_) flag.store(0);
  }
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  ~LookAhead() {
    stop_.store(true);
    decided_.store(UINT32_MAX / 2);
    decided_.notify_all();
    for (std::thread& task : tasks_) task.join();
  }

  void start() {
    const size_t wanted = std::clamp<size_t>(
        (files_.size() + kEntriesPerAheadTask - 1) / kEntriesPerAheadTask, 1, kAheadTasks);
    for (size_t i = 0; i < wanted; ++i) {
      try {
        tasks_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer tasks; with none, the calling task looks for itself
      }
    }
  }

  /// The finding for entry `i`, the entries before it having been taken already; nullptr when
  /// the entry cannot be read back. Valid until the next call.
  const Finding* take(size_t i) {
    if (i == runStarts_[nextTaken_]) {
      const size_t run = nextTaken_++;
      if (tasks_.empty()) {
        fillRun(run, block_, reader_);
      } else {
        // Every entry before this one is decided: the tasks may reuse their places.
        decided_.store(static_cast<uint32_t>(i));
        decided_.notify_all();
        std::atomic<uint32_t>& ready = ready_[run % window_];
        const auto wanted = static_cast<uint32_t>(run + 1);
        for (uint32_t seen = ready.load(std::memory_order_acquire); seen != wanted;
             seen = ready.load(std::memory_order_acquire)) {
          ready.wait(seen, std::memory_order_acquire);
        }
      }
    }
    return i < readBack_.load(std::memory_order_acquire) ? &findings_[i % window_] : nullptr;
  }

 private:
  void run() {
    std::unique_ptr<char[]> block;
    LocalIndex::Reader reader;
    const size_t runs = runStarts_.size() - 1;
    for (;;) {
      const uint32_t run = nextRun_.fetch_add(1);
      if (run >= runs || stop_.load()) return;
      // Within the window: every entry that had one of the run's places before is decided.
      const uint32_t end = runStarts_[run + 1];
      for (uint32_t decided = decided_.load(); end > decided + window_;
           decided = decided_.load()) {
        if (stop_.load()) return;
        decided_.wait(decided);
      }
      if (stop_.load()) return;
      fillRun(run, block, reader);
      std::atomic<uint32_t>& ready = ready_[run % window_];
      ready.store(run + 1, std::memory_order_release);
      ready.notify_all();
    }
  }

  void fillRun(size_t run, std::unique_ptr<char[]>& block, LocalIndex::Reader& reader) {
    const size_t first = runStarts_[run];
    const size_t last = runStarts_[run + 1];
    ManifestFiles::Reader entries(files_, first, last);
    ManifestFiles::Entry entry;
    size_t i = first;
    for (; i < last && entries.next(&entry); ++i) {
      Finding& slot = findings_[i % window_];
      slot.path.assign(entry.path);
      slot.listedSize = entry.size;
      slot.listedHash = entry.hash;
      slot.keep = entry.keep;
      fill(slot, block, reader);
    }
    if (i < last) {
      // The entries cannot be read back from here on: nothing after them can be decided.
      uint32_t unread = readBack_.load();
      while (i < unread && !readBack_.compare_exchange_weak(unread, static_cast<uint32_t>(i))) {
      }
    }
  }

  void fill(Finding& slot, std::unique_ptr<char[]>& block, LocalIndex::Reader& reader) const {
    struct stat status;
    slot.failed = false;
    if (folder_ < 0 || ::fstatat(folder_, slot.path.c_str(), &status, 0) != 0) {
      slot.kind = Finding::Kind::Unreadable;
      return;
    }
    slot.size = static_cast<int64_t>(status.st_size);
    slot.mtime = modificationNanos(status);
    if (slot.keep) {
      slot.kind = Finding::Kind::Kept;
      return;
    }
    if (!S_ISREG(status.st_mode) || slot.size != slot.listedSize) {
      slot.kind = Finding::Kind::Wrong;
      return;
    }
    keyInto(slot.key, slot.path);
    slot.indexSeen = index_.changes();
    if (index_.confirms(slot.key, slot.size, slot.mtime, slot.listedHash, &reader)) {
      slot.kind = Finding::Kind::Confirmed;
      return;
    }
    slot.kind = Finding::Kind::Hashed;
    slot.failed = !hashEntryFile(folder_, clientFolder_, slot.path, block, &slot.digest);
  }

  const int folder_;
  const std::string& clientFolder_;
  const ManifestFiles& files_;
  const LocalIndex& index_;
  const size_t window_;
  std::vector<uint32_t> runStarts_;  // the first entry of every run, then the entry count
  std::vector<Finding> findings_;    // entry i at i % window_
  std::vector<std::atomic<uint32_t>> ready_;  // run r at r % window_: 1 + the run once filled
  std::atomic<uint32_t> readBack_{UINT32_MAX};  // the first entry that could not be read back
  size_t nextTaken_ = 0;  // the calling task's next run
  std::atomic<uint32_t> nextRun_{0};
  std::atomic<uint32_t> decided_{0};  // every entry before this one is decided
  std::atomic<bool> stop_{false};
  std::vector<std::thread> tasks_;
  // For looking on the calling task.
  std::unique_ptr<char[]> block_;
  LocalIndex::Reader reader_;
};

struct CheckOutcome {
  WorkList work;
  std::optional<Sha256Digest> approvedCandidate;
  bool indexChanged = false;
  Error error;  // the manifest's entries could not be read back
};

// Compares every manifest entry with the client folder, deciding in manifest order in this
// task on what the look-ahead found, against the index as it stands: an entry this pass
// confirmed counts for a later entry of the same key.
CheckOutcome checkFiles(const std::string& clientFolder, const ManifestFiles& files,
                        LocalIndex& index) {
  CheckOutcome outcome;
  // Without the client folder nothing in it can be read: every entry is to be fetched.
  const int folder = ::open(clientFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const auto total = static_cast<int64_t>(files.size());
  index.shareLookUps(files.size());
  {
    LookAhead ahead(folder, clientFolder, files, index);
    ahead.start();
    std::unique_ptr<char[]> block;
    for (size_t i = 0; i < files.size(); ++i) {
      if (i % kFileCountStep == 0) progressState().setFileCounts(static_cast<int64_t>(i), total);
      const Finding* found = ahead.take(i);
      if (found == nullptr) {
        outcome.error = files.readError();
        break;
      }
      if (equalFold(found->path, kExecutablePath)) outcome.approvedCandidate = found->listedHash;
      EntryFacts facts;
      facts.look = found->kind;
      facts.indexChanged = index.changes() != found->indexSeen;
      if (facts.indexChanged) {
        facts.confirmedNow =
            index.confirms(found->key, found->size, found->mtime, found->listedHash);
      }
      Sha256Digest digest = found->digest;
      facts.hashed = found->kind == EntryLook::Hashed;
      facts.hashFailed = found->failed;
      facts.digestMatches = facts.hashed && digest == found->listedHash;
      EntryDecision decision = decideEntry(facts);
      if (decision == EntryDecision::HashHere) {
        facts.hashed = true;
        facts.hashFailed = !hashEntryFile(folder, clientFolder, found->path, block, &digest);
        facts.digestMatches = digest == found->listedHash;
        decision = decideEntry(facts);
      }
      if (decision == EntryDecision::Fetch) {
        outcome.work.add(i, found->listedSize);
        continue;
      }
      if (decision == EntryDecision::Leave) continue;
      index.set(found->key, found->size, found->mtime, digest);
      outcome.indexChanged = true;
    }
  }
  if (folder >= 0) ::close(folder);
  return outcome;
}

// Reads the local index on a task of its own; take() waits for it. Without a task the index
// is read by take() itself.
class IndexReading {
 public:
  explicit IndexReading(std::string path) : path_(std::move(path)) {
    try {
      reader_ = std::thread([this] { index_ = loadLocalIndex(path_); });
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

// Writes approved.sha256 when the executable in the client folder has the candidate digest.
Error approveExecutable(const std::string& root, const std::string& clientFolder,
                        const Sha256Digest& candidate) {
  FileDigest digest = sum(joinPath(clientFolder, kExecutablePath));
  if (digest.error.failed() || digest.digest != candidate.hex()) return Error::none();
  return replaceFile(joinPath(root, kApprovedFile), digest.digest);
}

}  // namespace

SyncResult syncClient(const std::string& root, const Reporter& report) {
  const std::string clientFolder = joinPath(root, kClientFolder);
  const std::string indexPath = joinPath(root, kIndexFile);
  progressState().setPhase("Проверка обновлений");
  PassEnd passEnd;

  // Outlives the lock, whose last look for leftovers reads the manifest.
  std::optional<Result<manifest>> fetched;
  // Before anything of this pass is made in the game folder, spool files included.
  PassLock lock(root, clientFolder);
  // The index is read while the manifest is on its way.
  IndexReading pendingIndex(indexPath);
  fetched.emplace(fetchManifest(SpoolPlace{root, kPassTempPrefix}));
  if (!fetched->ok()) return {0, fetched->error()};
  const ManifestFiles& files = fetched->value().Files;

  progressState().setPhase("Проверка файлов игры");
  StoredIndex stored = pendingIndex.take();
  // Nothing of this pass has a name in the folder now: its spool files have none.
  lock.sweepIfAlone(files);
  LocalIndex& index = stored.entries;
  CheckOutcome checked = checkFiles(clientFolder, files, index);
  if (checked.error.failed()) return {0, checked.error};

  int64_t fetchedFiles = 0;
  if (!checked.work.entries.empty()) {
    DownloadStage stage(clientFolder, files, checked.work, index, report);
    SyncResult downloaded = stage.run();
    writeLocalIndex(indexPath, index);
    if (stage.keptParts()) lock.sweepNext();
    if (downloaded.error.failed()) return downloaded;
    fetchedFiles = downloaded.count;
  } else if (checked.indexChanged || !stored.upToDate) {
    // Rewriting a file that already holds these very bytes would change nothing but its time.
    writeLocalIndex(indexPath, index);
  }
  if (checked.approvedCandidate) {
    Error approved = approveExecutable(root, clientFolder, *checked.approvedCandidate);
    if (approved.failed()) return {fetchedFiles, approved};
  }
  return {fetchedFiles, Error::none()};
}

}  // namespace talmor
