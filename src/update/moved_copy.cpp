#include "update/moved_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/unicode_case.h"
#include "update/bundle_replacement.h"

namespace talmor {
namespace {

constexpr char kMovedFolderName[] = "DE Vorida";
constexpr size_t kBlock = 64 * 1024;

// The last element's part from its last "." on; empty when it has none.
std::string extension(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return "";
}

// The shortest lexically equivalent path: no repeated or trailing separators, no "."
// elements, and every ".." resolved against the element before it.
std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// Everything before the last element, cleaned.
std::string cleanFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return cleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opened without blocking, so that a named pipe at the moved path cannot hold the task forever;
// regular files read as usual.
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

// Both read whole as files, with the same length and bytes. Compared block by block, so that
// neither copy is ever held whole.
bool sameContents(const std::string& a, const std::string& b) {
  ReadOnlyFile first(a);
  ReadOnlyFile second(b);
  if (!first.opened() || !second.opened()) return false;
  std::unique_ptr<char[]> left(new char[kBlock]);
  std::unique_ptr<char[]> right(new char[kBlock]);
  for (;;) {
    const ssize_t x = first.readUpTo(left.get(), kBlock);
    const ssize_t y = second.readUpTo(right.get(), kBlock);
    if (x < 0 || y < 0 || x != y) return false;
    if (std::memcmp(left.get(), right.get(), static_cast<size_t>(x)) != 0) return false;
    if (x == 0) return true;
  }
}

bool pathExists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

bool removeMovedOriginal(const std::string& moved, const std::string& own) {
  if (moved.empty() || moved.front() != '/') return false;
  if (!equalFold(extension(moved), extension(own))) return false;
  const std::string ownFolder = cleanFolder(own);
  if (!equalFold(cleanFolder(moved), cleanFolder(ownFolder))) return false;
  if (!equalFold(lastElement(ownFolder), kMovedFolderName)) return false;
  if (!sameContents(moved, own)) return false;
  removeLater(moved, false);
  return !pathExists(moved);
}

}  // namespace talmor
