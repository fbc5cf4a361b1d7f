/*
 * Wraps the system's file calls so that failures come back as values carrying the operation and
 * the path. The path helpers work on text alone, without touching the disk; creating folders
 * relies on them to climb to the nearest existing ancestor. Reading and writing loop over partial
 * transfers and repeat calls that a signal interrupted. Where a descriptor must be closed after a
 * failure, the error is captured first, since closing may change errno.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/system_error.h"

namespace talmor {
namespace {

constexpr size_t kCompareBlock = 64 * 1024;

// Opened without blocking, so that a named pipe cannot hold the caller forever; regular files
// read as usual.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool opened() const { return fd_ >= 0; }

  // Fills `buffer` as far as the file goes; -1 on a read error (a folder gives one).
  ssize_t readUpTo(char* buffer, size_t size) {
    // Keeps reading after short reads, so that a result below `size` means the end of the file.
    // sameContents relies on this to keep its two blocks aligned.
    size_t filled = 0;
    while (filled < size) {
      const ssize_t n = ::read(fd_, buffer + filled, size - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(filled);
  }

 private:
  int fd_;
};

}  // namespace

std::string joinPath(const std::string& folder, const std::string& name) {
  // An empty side adds no separator, so joining "" and "a" gives "a", not "/a".
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  bool folderSlash = folder.back() == '/';
  bool nameSlash = name.front() == '/';
  // Drops one of the two slashes: "a/" and "/b" give "a/b".
  if (folderSlash && nameSlash) return folder + name.substr(1);
  if (folderSlash || nameSlash) return folder + name;
  return folder + "/" + name;
}

// Trailing slashes do not count as an element: for "a/b//" the last other character is "b", the
// slash before it is at 1, and the result is "a". For "/a" nothing but slashes precedes the name,
// which gives "/".
std::string parentFolder(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

std::string baseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  // For "a/bc/" end is 3 and slash is 1, so two characters from position 2 give "bc". Without a
  // slash before the name, the element starts at 0 and has end + 1 characters.
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

Error makeFolders(const std::string& path, mode_t mode) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Error::none();
    // stat succeeded and left no error to report, so the reason is supplied here.
    return systemError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentFolder(path);
  // The recursion ends at ".", at "/" or at a path that is its own parent. Missing parents are
  // made first, because mkdir creates a single level.
  if (parent != path && parent != "." && parent != "/") {
    Error made = makeFolders(parent, mode);
    if (made.failed()) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite the reason mkdir failed.
    int err = errno;
    // Another task may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      return Error::none();
    }
    return systemError("mkdir", path, err);
  }
  // mkdir applies the umask; the folder gets exactly the mode asked for.
  ::chmod(path.c_str(), mode);
  return Error::none();
}

Error removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports file system failures through `ec` instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return Error::none();
}

Result<struct stat> statFollow(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return systemError("stat", path, errno);
  return status;
}

int64_t modificationNanos(const struct stat& status) {
#ifdef __APPLE__
  const struct timespec& t = status.st_mtimespec;
#else
  const struct timespec& t = status.st_mtim;
#endif
  // Widened before multiplying, so that the product is computed in 64 bits: 2 seconds and 5
  // nanoseconds give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string data;
  char block[64 * 1024];
  while (data.size() < limit) {
    // Keeps the total within the limit: with 100000 it asks for 65536 bytes, then for at most
    // 34464 once those are read. A longer file is cut there without an error.
    size_t want = std::min(sizeof block, limit - data.size());
    ssize_t n = ::read(fd, block, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    data.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error writeAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // write may take fewer bytes than offered; the next round continues with the rest.
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return Error::none();
}

Error writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path, errno);
  Error written = writeAll(fd, data.data(), data.size(), path);
  if (written.failed()) {
    ::close(fd);
    return written;
  }
  // Checked because some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0) return systemError("close", path, errno);
  return Error::none();
}

Result<std::string> resolveLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return systemError("realpath", path, errno);
  return std::string(resolved.get());
}

bool sameContents(const std::string& a, const std::string& b) {
  ReadOnlyFile first(a);
  ReadOnlyFile second(b);
  if (!first.opened() || !second.opened()) return false;
  std::unique_ptr<char[]> left(new char[kCompareBlock]);
  std::unique_ptr<char[]> right(new char[kCompareBlock]);
  for (;;) {
    const ssize_t x = first.readUpTo(left.get(), kCompareBlock);
    const ssize_t y = second.readUpTo(right.get(), kCompareBlock);
    // Both reads stop short only at the end of their file, so different counts mean different
    // lengths.
    if (x < 0 || y < 0 || x != y) return false;
    if (std::memcmp(left.get(), right.get(), static_cast<size_t>(x)) != 0) return false;
    // Equal counts of zero mean both files ended together. Two equal files of 100000 bytes compare
    // 65536 bytes, then 34464, then reach this.
    if (x == 0) return true;
  }
}

}  // namespace talmor
