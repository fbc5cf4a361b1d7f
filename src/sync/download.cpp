#include "sync/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/secure_random.h"
#include "core/system_error.h"
#include "sync/game_files.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

constexpr int kCreateAttempts = 100;

// The process's file creation mask, read once. It is set to 0077 for the instant of reading,
// so that a file another task creates in that instant gets no more than its owner's bits.
mode_t creationMask() {
  static const mode_t mask = [] {
    const mode_t previous = ::umask(0077);
    ::umask(previous);
    return previous;
  }();
  return mask;
}

// Random decimal digits for a temporary name. The names only have to be unlikely to collide
// (creation is exclusive), so each task draws them from a generator of its own, seeded once
// from the secure source, instead of asking that source for every file.
std::string nameDigits() {
  thread_local std::mt19937_64 generator = [] {
    Result<std::string> seed = secureRandomBytes(8);
    uint64_t value = std::random_device{}();
    if (seed.ok()) std::memcpy(&value, seed.value().data(), sizeof value);
    return std::mt19937_64(value);
  }();
  std::string digits(10, '0');
  for (char& digit : digits) digit = static_cast<char>('0' + generator() % 10);
  return digits;
}

// One streaming pass of an object into its temporary file, its digest and the progress count.
// The temporary file is removed on every way out unless it was renamed into place.
class ObjectCopy {
 public:
  ObjectCopy(std::string folder, int64_t size, bool exec)
      : folder_(std::move(folder)), limit_(static_cast<uint64_t>(size) + 1),
        mode_(exec ? 0700 : 0600) {}
  ObjectCopy(const ObjectCopy&) = delete;
  ObjectCopy& operator=(const ObjectCopy&) = delete;
  ~ObjectCopy() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Runs once the mirror has answered, so that nothing on disk changes when no mirror does.
  bool open() {
    // The folder is nearly always there already: it is made only when the file cannot be
    // created for want of it, which spares a status call per folder level and file.
    bool madeFolders = false;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      std::string path = joinPath(folder_, kPassTempPrefix + nameDigits());
      // Created with the mode the file ends with, so that no mode change follows.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
      if (fd_ >= 0) {
        path_ = std::move(path);
        if ((creationMask() & mode_) != 0 && ::fchmod(fd_, mode_) != 0) {
          error_ = systemError("chmod", path_, errno);
          return false;
        }
        return true;
      }
      const int failure = errno;
      if (failure == EEXIST) continue;
      if ((failure == ENOENT || failure == ENOTDIR) && !madeFolders) {
        madeFolders = true;
        error_ = makeFolders(folder_, 0700);
        if (error_.failed()) return false;
        --attempt;
        continue;
      }
      error_ = systemError("open", path, failure);
      return false;
    }
    error_ = systemError("open", joinPath(folder_, kPassTempPrefix), EEXIST);
    return false;
  }

  // One more block of the body; reading ends at the limit, one byte past the announced size,
  // so that a longer body shows itself in the count.
  bool write(const char* data, size_t size) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, limit_ - copied_));
    error_ = writeAll(fd_, data, take, path_);
    if (error_.failed()) return false;
    digest_.update(data, take);
    progressState().write(take);
    copied_ += take;
    return copied_ < limit_;
  }

  Error finish(const manifestFile& entry, const Error& bodyError, struct stat* written) {
    if (fd_ < 0) return error_;
    if (written != nullptr && ::fstat(fd_, written) != 0) std::memset(written, 0, sizeof *written);
    const int closed = ::close(fd_);
    const int closeErrno = errno;
    fd_ = -1;
    if (error_.failed()) return error_;
    if (bodyError.failed()) return bodyError;
    if (closed != 0) return systemError("close", path_, closeErrno);
    if (copied_ != static_cast<uint64_t>(entry.Size) || digest_.hexDigest() != entry.Hash) {
      return Error("Файл " + entry.Path + " повреждён при загрузке");
    }
    return Error::none();
  }

  Error commit(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Error("rename " + path_ + " " + target + ": " + std::strerror(errno));
    }
    path_.clear();
    return Error::none();
  }

 private:
  std::string folder_;
  uint64_t limit_;
  mode_t mode_;
  uint64_t copied_ = 0;
  Sha256 digest_;
  std::string path_;  // the temporary file, while it is ours to remove
  int fd_ = -1;
  Error error_;
};

}  // namespace

Error download(const std::string& clientFolder, const manifestFile& entry, struct stat* written) {
  const std::string target = joinPath(clientFolder, entry.Path);
  ObjectCopy copy(parentFolder(target), entry.Size, entry.Exec);
  MirrorResult fetched = syncRequest(
      "o/" + entry.Hash, [&](const char* data, size_t size) { return copy.write(data, size); },
      [&] { return copy.open(); });
  if (fetched.requestError.failed()) return fetched.requestError;
  Error checked = copy.finish(entry, fetched.bodyError, written);
  if (checked.failed()) return checked;
  return copy.commit(target);
}

}  // namespace talmor
