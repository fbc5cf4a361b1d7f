#include "sync/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/positioned_io.h"
#include "sync/block_matcher.h"
#include "sync/block_signature.h"
#include "sync/game_files.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

constexpr size_t kCopyBlock = 1 << 20;
// More requests than this cost more in round trips than fetching the bytes between them.
constexpr size_t kMostRanges = 4096;
// Ranges of one file fetched at a time, at most; the connections come from the shared pool,
// and only those the other downloads leave free are taken.
constexpr size_t kRangeTasks = 4;

std::atomic<int> connectionsInUse{0};

// The block tables of the downloads running at once stay within one largest table, whatever
// the number of workers: a download waits until its table fits.
class BlockBudget {
 public:
  void acquire(uint64_t blocks) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inUse_ == 0 || inUse_ + blocks <= kMostBlocks; });
    inUse_ += blocks;
  }
  void release(uint64_t blocks) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inUse_ -= blocks;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t inUse_ = 0;
};

BlockBudget& blockBudget() {
  static BlockBudget* budget = new BlockBudget();
  return *budget;
}

class ReadFile {
 public:
  explicit ReadFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    if (fd_ >= 0 && (::fstat(fd_, &status_) != 0 || !S_ISREG(status_.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }

 private:
  int fd_;
  struct stat status_ {};
};

bool readAllAt(int fd, char* out, size_t size, int64_t offset) {
  return readUpTo(fd, out, size, static_cast<uint64_t>(offset)) == size;
}

std::optional<TempFile> newTempFile(const std::string& folder, bool exec) {
  const mode_t mode = exec ? 0700 : 0600;
  Result<TempFile> made = TempFile::create(folder, kPassTempPrefix, mode);
  if (!made.ok() && makeFolders(folder, 0700).ok()) {
    made = TempFile::create(folder, kPassTempPrefix, mode);
  }
  if (!made.ok()) return std::nullopt;
  return std::move(made).value();
}

// Taken off the transfer's expected bytes while alive, given back unless kept.
class ExpectedBytes {
 public:
  explicit ExpectedBytes(int64_t bytes) : bytes_(bytes) { progressState().changeExpected(-bytes); }
  ~ExpectedBytes() {
    if (!kept_) progressState().changeExpected(bytes_);
  }
  ExpectedBytes(const ExpectedBytes&) = delete;
  ExpectedBytes& operator=(const ExpectedBytes&) = delete;
  void keep() { kept_ = true; }

 private:
  int64_t bytes_;
  bool kept_ = false;
};

// A whole file recorded with the wanted content, copied and checked.
std::optional<TempFile> copySameContent(const std::string& folder, const manifestFile& entry,
                                        const SameContent& source) {
  ReadFile input(source.path);
  if (input.fd() < 0 || input.status().st_size != entry.Size ||
      modificationNanos(input.status()) != source.mtime || source.size != entry.Size) {
    return std::nullopt;
  }
  std::optional<TempFile> out = newTempFile(folder, entry.Exec);
  if (!out) return std::nullopt;
  ExpectedBytes reused(entry.Size);
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  Sha256 digest;
  int64_t copied = 0;
  while (copied < entry.Size) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(kCopyBlock, entry.Size - copied));
    if (!readAllAt(input.fd(), block.get(), take, copied)) return std::nullopt;
    if (out->write(block.get(), take).failed()) return std::nullopt;
    digest.update(block.get(), take);
    copied += static_cast<int64_t>(take);
  }
  if (digest.hexDigest() != entry.Hash) return std::nullopt;
  reused.keep();
  return out;
}

// The side file of the entry's object, read as it arrives; false unless it is whole, sound and
// describes exactly this object.
bool fetchSignature(const manifestFile& entry, SignatureReader& reader) {
  MirrorResult fetched =
      syncRequest("o/" + entry.Hash + ".blocks",
                  [&](const char* data, size_t size) { return reader.feed(data, size); });
  return fetched.ok() && reader.finish();
}

// Fetches the ranges into `file` at their offsets, up to kRangeTasks at a time; false when any
// of them did not come exactly as asked for.
bool fetchRanges(const manifestFile& entry, const std::vector<FetchRange>& ranges, int fd) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto fetchSome = [&] {
    for (size_t i = next++; i < ranges.size() && !failed.load(); i = next++) {
      const FetchRange& range = ranges[i];
      int64_t got = 0;
      bool written = true;
      RangeResult result = syncRangeRequest(
          "o/" + entry.Hash, ByteRange{range.offset, range.offset + range.length - 1}, entry.Size,
          [&](const char* data, size_t size) {
            const size_t take = static_cast<size_t>(std::min<int64_t>(size, range.length - got));
            written = writeAllAt(fd, data, take, range.offset + got);
            if (!written) return false;
            progressState().write(take);
            got += static_cast<int64_t>(take);
            return take == size;
          });
      if (!result.served || !result.result.ok() || !written || got != range.length) {
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> tasks;
  const size_t wanted = std::min(kRangeTasks, ranges.size());
  for (size_t i = 1; i < wanted && ConnectionSlot::trySpare(); ++i) {
    try {
      tasks.emplace_back([&] {
        fetchSome();
        ConnectionSlot::releaseSpare();
      });
    } catch (const std::system_error&) {
      ConnectionSlot::releaseSpare();
      break;  // fewer at a time
    }
  }
  fetchSome();
  for (std::thread& task : tasks) task.join();
  return !failed.load();
}

// Copies the local pieces into place in the new file, in order, telling `ready` how far the
// file is complete (-1 after a failure).
void copyLocalPieces(const BlockMatcher& matcher, int from, int fd, std::atomic<int64_t>& ready) {
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  const bool whole = matcher.forEachPiece([&](const PlannedPiece& piece) {
    for (int64_t done = 0; piece.local && done < piece.length;) {
      const size_t take = static_cast<size_t>(std::min<int64_t>(kCopyBlock, piece.length - done));
      if (!readAllAt(from, block.get(), take, piece.sourceOffset + done) ||
          !writeAllAt(fd, block.get(), take, piece.offset + done)) {
        return false;
      }
      done += static_cast<int64_t>(take);
      ready.store(piece.offset + done, std::memory_order_release);
      ready.notify_one();
    }
    ready.store(piece.offset + piece.length, std::memory_order_release);
    ready.notify_one();
    return true;
  });
  if (!whole) {
    ready.store(-1, std::memory_order_release);
    ready.notify_one();
  }
}

// Puts the local pieces into place and checks the new file's SHA-256 by reading it back (the
// fetched pieces are in it already). The copy runs on a task of its own and the hashing follows
// it closely, so that the two take hardly longer than the copy alone.
bool assemble(const BlockMatcher& matcher, int from, int written, int fd,
              const manifestFile& entry) {
  std::atomic<int64_t> ready{0};
  std::thread copier;
  try {
    copier = std::thread([&] { copyLocalPieces(matcher, from, fd, ready); });
  } catch (const std::system_error&) {
    copyLocalPieces(matcher, from, fd, ready);
  }
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  Sha256 digest;
  int64_t hashed = 0;
  bool read = true;
  while (read && hashed < entry.Size) {
    const int64_t complete = ready.load(std::memory_order_acquire);
    if (complete < 0) break;
    if (complete == hashed) {
      ready.wait(hashed, std::memory_order_acquire);
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(kCopyBlock, complete - hashed));
    read = readAllAt(written, block.get(), take, hashed);
    digest.update(block.get(), take);
    hashed += static_cast<int64_t>(take);
  }
  if (copier.joinable()) copier.join();
  return hashed == entry.Size && digest.hexDigest() == entry.Hash;
}

std::optional<TempFile> patchOldVersion(const std::string& folder, const std::string& target,
                                        const manifestFile& entry) {
  if (entry.Size < kSmallestBlockedObject) return std::nullopt;
  ReadFile old(target);
  if (old.fd() < 0 || old.status().st_size == 0) return std::nullopt;
  Sha256Digest digest;
  if (!parseDigest(entry.Hash, &digest)) return std::nullopt;

  const uint64_t blocks = blockCount(entry.Size, blockSizeFor(entry.Size));
  blockBudget().acquire(blocks);
  struct Release {
    uint64_t blocks;
    ~Release() { blockBudget().release(blocks); }
  } release{blocks};

  auto signature = std::make_unique<SignatureReader>(entry.Size, digest);
  if (!fetchSignature(entry, *signature)) return std::nullopt;
  BlockMatcher matcher(signature->head(), std::move(signature->blocks()));
  signature.reset();
  matcher.scan(old.fd(), 0);
  const int64_t local = matcher.localBytes();
  if (local == 0) return std::nullopt;
  std::vector<FetchRange> ranges;
  for (int64_t gap = 2 * int64_t{matcher.blockSize()};; gap *= 2) {
    ranges = matcher.fetchRanges(gap);
    if (ranges.size() <= kMostRanges) break;
  }
  int64_t remote = 0;
  for (const FetchRange& range : ranges) remote += range.length;

  std::optional<TempFile> out = newTempFile(folder, entry.Exec);
  if (!out || ::ftruncate(out->fd(), static_cast<off_t>(entry.Size)) != 0) return std::nullopt;
  ExpectedBytes reused(entry.Size - remote);
  if (!fetchRanges(entry, ranges, out->fd())) return std::nullopt;
  // The temporary file is open for writing only; the fetched pieces are read back through a
  // descriptor of their own.
  ReadFile fetched(out->path());
  if (fetched.fd() < 0 || !assemble(matcher, old.fd(), fetched.fd(), out->fd(), entry)) {
    return std::nullopt;
  }
  reused.keep();
  return out;
}

}  // namespace

ConnectionSlot::ConnectionSlot() { connectionsInUse.fetch_add(1); }

ConnectionSlot::~ConnectionSlot() { connectionsInUse.fetch_sub(1); }

bool ConnectionSlot::trySpare() {
  int used = connectionsInUse.load();
  while (used < kConnections) {
    if (connectionsInUse.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

void ConnectionSlot::releaseSpare() { connectionsInUse.fetch_sub(1); }

std::optional<TempFile> buildFromDisk(const std::string& folder, const std::string& target,
                                      const manifestFile& entry,
                                      const std::vector<SameContent>& sameContent) {
  for (const SameContent& source : sameContent) {
    std::optional<TempFile> copied = copySameContent(folder, entry, source);
    if (copied) return copied;
  }
  return patchOldVersion(folder, target, entry);
}

}  // namespace talmor
