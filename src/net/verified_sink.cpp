#include "net/verified_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/file_system.h"
#include "core/system_error.h"

namespace talmor {
namespace {

constexpr size_t kHashBlock = 256 * 1024;

// Whether `fd` is still the file at `path`: a part taken over and renamed into place by another
// sink between our open and our lock is no part any more.
bool stillAt(int fd, const std::string& path) {
  struct stat opened;
  struct stat named;
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
         S_ISREG(opened.st_mode);
}

}  // namespace

VerifiedSink::~VerifiedSink() {
  if (keepsPart()) file_->release();
}

Error VerifiedSink::resumeKept() {
  if (file_ || place_.keptPath.empty() || keptRefused_) return Error::none();
  struct stat status;
  if (::lstat(place_.keptPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Error::none();
  }
  return takeKept();
}

Error VerifiedSink::open() {
  if (file_) return Error::none();
  if (!place_.keptPath.empty() && !keptRefused_) {
    Error taken = takeKept();
    if (taken.failed() || file_) return taken;
  }
  Result<TempFile> made = TempFile::create(place_.folder, place_.prefix, place_.mode, place_.shownAs);
  if (!made.ok() && place_.makeFolders) {
    // The folder is nearly always there already: it is made only when the file cannot be
    // created, which spares a status call per folder level and file.
    Error folders = makeFolders(place_.folder, 0700);
    if (folders.failed()) return folders;
    made = TempFile::create(place_.folder, place_.prefix, place_.mode, place_.shownAs);
  }
  if (!made.ok()) return made.error();
  file_.emplace(std::move(made).value());
  return Error::none();
}

// Opens (or makes) the kept part and holds it; a part another sink holds, or one that is no
// regular file, is left alone and refused for this sink.
Error VerifiedSink::takeKept() {
  Result<TempFile> opened = TempFile::openNamed(place_.keptPath, place_.mode, place_.shownAs);
  if (!opened.ok() && place_.makeFolders &&
      makeFolders(parentFolder(place_.keptPath), 0700).ok()) {
    opened = TempFile::openNamed(place_.keptPath, place_.mode, place_.shownAs);
  }
  if (!opened.ok()) {
    keptRefused_ = true;
    return Error::none();
  }
  TempFile part = std::move(opened).value();
  if (::flock(part.fd(), LOCK_EX | LOCK_NB) != 0 || !stillAt(part.fd(), place_.keptPath)) {
    part.release();  // someone else's: neither used nor removed
    keptRefused_ = true;
    return Error::none();
  }
  ::fchmod(part.fd(), place_.mode);
  struct stat status;
  if (::fstat(part.fd(), &status) != 0) return systemError("stat", place_.keptPath, errno);
  file_.emplace(std::move(part));
  kept_ = true;
  held_ = static_cast<uint64_t>(status.st_size);
  if (held_ > place_.limit) return rewind();
  return hashHeld();
}

// Hashes the bytes the kept part holds, streamed; a part that cannot be read back is emptied.
Error VerifiedSink::hashHeld() {
  if (held_ == 0) return Error::none();
  const int fd = ::open(place_.keptPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<char[]> block(new char[kHashBlock]);
  uint64_t read = 0;
  while (fd >= 0 && read < held_) {
    const ssize_t got =
        ::read(fd, block.get(), static_cast<size_t>(std::min<uint64_t>(kHashBlock, held_ - read)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    digest_->update(block.get(), static_cast<size_t>(got));
    read += static_cast<uint64_t>(got);
  }
  if (fd >= 0) ::close(fd);
  if (read == held_) return Error::none();
  return rewind();
}

bool VerifiedSink::write(const char* data, size_t size) {
  const auto take = static_cast<size_t>(std::min<uint64_t>(size, place_.limit - held_));
  error_ = file_->write(data, take);
  if (error_.failed()) return false;
  digest_->update(data, take);
  held_ += take;
  return held_ < place_.limit;
}

Error VerifiedSink::rewind() {
  held_ = 0;
  digest_.emplace();
  hex_.reset();
  if (!file_) return Error::none();
  if (::ftruncate(file_->fd(), 0) != 0 || ::lseek(file_->fd(), 0, SEEK_SET) != 0) {
    return systemError("truncate", file_->path(), errno);
  }
  return Error::none();
}

bool VerifiedSink::matches(uint64_t size, const std::string& digest) {
  if (held_ != size) return false;
  if (!hex_) hex_ = digest_->hexDigest();
  return *hex_ == digest;
}

Error VerifiedSink::close() { return file_ ? file_->close() : Error::none(); }

Error VerifiedSink::commit(const std::string& target, std::optional<Flush> folder) {
  Error committed = file_->commit(target, folder);
  if (committed.ok()) kept_ = false;
  return committed;
}

std::string VerifiedSink::release() {
  kept_ = false;
  return file_ ? file_->release() : std::string();
}

void VerifiedSink::discard() {
  kept_ = false;
  file_.reset();
}

void removeOtherParts(const std::string& folder, std::string_view prefix,
                      std::string_view kept) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> others;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name.starts_with(prefix) && name != kept) others.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : others) ::unlink(joinPath(folder, name).c_str());
}

}  // namespace talmor
