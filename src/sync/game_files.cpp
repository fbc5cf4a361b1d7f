#include "sync/game_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_system.h"

namespace talmor {
namespace {

constexpr char kMarkerName[] = ".talmor-pass";

// Takes ownership of `fd`, an open folder.
void removeBelow(int fd, bool recursive, const WantedPart& wanted) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* item = ::readdir(dir)) {
    const char* name = item->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status;
      if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    const std::string_view text = name;
    const bool part = text.starts_with(kKeptPartPrefix);
    if (type == DT_REG &&
        (isTempName(name, kPassTempPrefix) ||
         (part && !(wanted && wanted(text.substr(sizeof kKeptPartPrefix - 1)))))) {
      ::unlinkat(::dirfd(dir), name, 0);
    } else if (type == DT_DIR && recursive) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removeBelow(child, true, wanted);
    }
  }
  ::closedir(dir);
}

}  // namespace

void FileReplacement::write(const char* data, size_t size) {
  if (error_.failed()) return;
  if (!file_) {
    Result<TempFile> made = TempFile::create(parentFolder(path_), kPassTempPrefix, 0600);
    if (!made.ok()) {
      error_ = made.error();
      return;
    }
    file_.emplace(std::move(made).value());
  }
  error_ = file_->write(data, size);
}

Error FileReplacement::commit() {
  if (!file_ && error_.ok()) write("", 0);
  if (error_.failed()) return error_;
  return file_->commit(path_);
}

Error replaceFile(const std::string& path, std::string_view data) {
  FileReplacement file(path);
  file.write(data.data(), data.size());
  return file.commit();
}

void removePassTemporaries(const std::string& folder, bool recursive, const WantedPart& wanted) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeBelow(fd, recursive, wanted);
}

std::string keptPartPath(const std::string& folder, const std::string& digest) {
  return joinPath(folder, kKeptPartPrefix + digest);
}

PassMarker::PassMarker(const std::string& root, const std::string& clientFolder,
                       const WantedPart& wanted)
    : path_(joinPath(root, kMarkerName)) {
  bool leftBehind = false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0 && errno == EEXIST) {
    leftBehind = true;
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd_ < 0) return;
  // Another launcher's pass that is still at work holds the lock: its temporary files are
  // alive, and its marker is its own.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
  owned_ = true;
  if (!leftBehind) return;
  removePassTemporaries(root, false);
  removePassTemporaries(clientFolder, true, wanted);
}

PassMarker::~PassMarker() {
  if (owned_ && !sweepNext_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talmor
