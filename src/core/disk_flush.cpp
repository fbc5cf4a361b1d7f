/*
 * Flushes files and folders through the platform layer, handing the requested strength down
 * unchanged and turning failures into errors that name the path. A tree is walked depth first
 * through open descriptors, and a folder is flushed after its contents. Folder paths can also be
 * collected under a mutex and flushed later as a batch. Folders are treated more leniently than
 * files: a file system's refusal to flush them as unsupported counts as success.
 */
#include "core/disk_flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_system.h"
#include "core/system_error.h"

namespace talmor {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool folderFlushUnsupported(int err) { return err == EINVAL || err == ENOTSUP; }

Error flushFolderFd(int fd, const std::string& path, Flush strength) {
  // errno is looked at just after a failed flush, before another call can change it.
  if (platform().flush(fd, strength) || folderFlushUnsupported(errno)) return Error::none();
  return systemError("fsync", path, errno);
}

// Takes ownership of `fd`, the open folder `path`.
Error syncBelow(int fd, const std::string& path, Flush strength) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved because close may overwrite it. fdopendir takes the descriptor over only when it
    // succeeds, so here it still has to be closed by hand.
    int err = errno;
    ::close(fd);
    return systemError("opendir", path, err);
  }
  Error failed;
  while (failed.ok()) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) failed = systemError("readdir", path, errno);
      break;
    }
    const char* name = item->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status;
    // Looks at a link itself, not its target, so links match neither branch below and are passed
    // over, as are sockets and pipes.
    if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = systemError("stat", joinPath(path, name), errno);
      break;
    }
    const std::string child = joinPath(path, name);
    if (S_ISDIR(status.st_mode)) {
      int childFd = ::openat(::dirfd(dir), name, kFolderFlags);
      // The recursive call closes childFd. The descriptors of the folders above stay open
      // meanwhile, so a deep tree uses one per level.
      failed =
          childFd < 0 ? systemError("open", child, errno) : syncBelow(childFd, child, strength);
    } else if (S_ISREG(status.st_mode)) {
      int fileFd = ::openat(::dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fileFd < 0) {
        failed = systemError("open", child, errno);
      } else {
        failed = flushOpen(fileFd, child, strength);
        ::close(fileFd);
      }
    }
  }
  // Must precede closedir, which closes this descriptor.
  if (failed.ok()) failed = flushFolderFd(::dirfd(dir), path, strength);
  ::closedir(dir);
  return failed;
}

}  // namespace

Error flushOpen(int fd, const std::string& path, Flush strength) {
  if (platform().flush(fd, strength)) return Error::none();
  return systemError("fsync", path, errno);
}

Error syncFolder(const std::string& path, Flush strength) {
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return systemError("open", path, errno);
  Error flushed = flushFolderFd(fd, path, strength);
  ::close(fd);
  return flushed;
}

void FolderFlushes::add(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.insert(folder);
}

Error FolderFlushes::flush(Flush strength) {
  std::unordered_set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the set out under the lock and flushes outside it, so that add() does not wait for the
    // disk. A folder added meanwhile belongs to the next call.
    folders.swap(folders_);
  }
  Error first;
  for (const std::string& folder : folders) {
    Error flushed = syncFolder(folder, strength);
    if (first.ok()) first = std::move(flushed);
  }
  return first;
}

Error syncTree(const std::string& path, Flush strength) {
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return systemError("open", path, errno);
  return syncBelow(fd, path, strength);
}

}  // namespace talmor
