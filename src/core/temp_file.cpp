/*
 * Makes files and folders under random-digit names and removes them again unless they are renamed
 * into place or handed over. A TempFile goes from create() or openNamed() through write() to
 * commit() or release(); owned_ tells whether its path is still to be unlinked, and fd_ is -1 once
 * closed. A TempFolder has no such flag: a non-empty path_ means that it owns the folder. Moves
 * clear these marks in the source, so that the object moved from cleans up nothing.
 */
#include "core/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/disk_flush.h"
#include "core/file_system.h"
#include "core/secure_random.h"
#include "core/system_error.h"

namespace talmor {
namespace {

constexpr int kCreateAttempts = 100;

// The process's file creation mask, read once. It is set to 0077 for the instant of reading,
// so that a file another thread creates in that instant gets no more than its owner's bits.
mode_t creationMask() {
  static const mode_t mask = [] {
    const mode_t previous = ::umask(0077);
    ::umask(previous);
    return previous;
  }();
  return mask;
}

// An empty folder leaves the bare name, relative to the working directory; "/tmp" and "/tmp/" both
// give "/tmp/x" for the name "x".
std::string joinName(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

// For the prefix "part-", the name "part-07" passes, while "part-" (no digit) and "part-7a" do
// not.
bool isTempName(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<TempFile> TempFile::create(const std::string& folder, const std::string& prefix,
                                  mode_t mode, const std::string& shownAs) {
  int lastErrno = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    path = joinName(folder, prefix + randomDigits());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask may have taken bits away; the mode asked for is the mode wanted.
      if ((creationMask() & mode) != 0) ::fchmod(fd, mode);
      return TempFile(path, shownAs.empty() ? path : shownAs, fd);
    }
    lastErrno = errno;
    // Only a name already taken is worth another draw of digits; a missing folder or a refused
    // permission has nothing to do with the name.
    if (lastErrno != EEXIST) break;
  }
  return systemError("open", shownAs.empty() ? path : shownAs, lastErrno);
}

Result<TempFile> TempFile::openNamed(const std::string& path, mode_t mode,
                                     const std::string& shownAs) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", shownAs.empty() ? path : shownAs, errno);
  if ((creationMask() & mode) != 0) ::fchmod(fd, mode);
  return TempFile(path, shownAs.empty() ? path : shownAs, fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), shown_(std::move(other.shown_)), fd_(other.fd_),
      owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // What this object still holds is closed and unlinked first: once the members are overwritten,
    // nothing here would know of it.
    discard();
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

// Unlinks only while owned_ is set, so a committed or released file stays. Both marks are reset,
// which makes a second call do nothing.
void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
  owned_ = false;
}

Error TempFile::write(const void* data, size_t size) { return writeAll(fd_, data, size, shown_); }

Error TempFile::close() {
  if (fd_ < 0) return Error::none();
  int result = ::close(fd_);
  // Reset whatever the result: after a failed close the number may already stand for another file,
  // so it must not be closed again.
  fd_ = -1;
  if (result != 0) return systemError("close", shown_, errno);
  return Error::none();
}

Error TempFile::commit(const std::string& target, std::optional<Flush> folder) {
  if (fd_ < 0) {
    // Closed by its writer to learn the close error; flushing needs a descriptor again.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return systemError("open", shown_, errno);
  }
  Error flushed = flushOpen(fd_, shown_, Flush::Ordered);
  // Closed even when the flush failed, so that the descriptor is not left open; the flush's error,
  // the earlier one, is reported first.
  Error closed = close();
  // Returning before the rename leaves owned_ set: the temporary file goes away with this object
  // and `target` keeps its old content.
  if (flushed.failed()) return flushed;
  if (closed.failed()) return closed;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Error("rename " + path_ + " " + target + ": " + std::strerror(errno));
  }
  // The path no longer names this file, so ownership ends before the folder is flushed: a failure
  // there must not lead to an unlink.
  owned_ = false;
  if (!folder) return Error::none();
  return syncFolder(parentFolder(target), *folder);
}

std::string TempFile::release() {
  close();
  owned_ = false;
  return path_;
}

Result<TempFolder> TempFolder::create(const std::string& parent, const std::string& prefix,
                                      mode_t mode) {
  int lastErrno = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    path = joinName(parent, prefix + randomDigits());
    if (::mkdir(path.c_str(), mode) == 0) {
      ::chmod(path.c_str(), mode);
      return TempFolder(path);
    }
    lastErrno = errno;
    if (lastErrno != EEXIST) break;
  }
  return systemError("mkdir", path, lastErrno);
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may still hold its text, and the other object's destructor would then
  // remove the folder that this one now owns.
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) removeAll(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (!path_.empty()) removeAll(path_);
}

std::string TempFolder::release() {
  std::string path = std::move(path_);
  path_.clear();
  return path;
}

}  // namespace talmor
