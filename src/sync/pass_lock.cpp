#include "sync/pass_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/file_system.h"
#include "sync/game_files.h"
#include "sync/local_index.h"

namespace talmor {
namespace {

constexpr char kLockName[] = ".talmor-lock";
constexpr char kMarkerPrefix[] = ".talmor-pass-";
// The marker of a launcher that had one for every pass: left behind, it too tells of a pass
// cut off.
constexpr char kSingleMarkerName[] = ".talmor-pass";

// The last step of a path.
std::string_view nameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isMarkerName(std::string_view name) {
  return name == kSingleMarkerName || isTempName(name, kMarkerPrefix);
}

void lockOrWait(int fd, int operation) {
  while (::flock(fd, operation) != 0 && errno == EINTR) {
  }
}

// Takes ownership of `fd`, an open folder; `relative` is its path below the folder the
// removal started in, ending in '/' unless empty.
void removeBelow(int fd, bool recursive, const std::string& relative,
                 const std::set<std::string>& keep, const WantedPart& wanted) {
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
    const bool unwantedPart = wanted && text.starts_with(kKeptPartPrefix) &&
                              !wanted(text.substr(sizeof kKeptPartPrefix - 1));
    if (type == DT_REG && (isPassLeftover(name) || unwantedPart)) {
      if (keep.empty() || keep.count(indexKey(relative + name)) == 0) {
        ::unlinkat(::dirfd(dir), name, 0);
      }
    } else if (type == DT_DIR && recursive) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removeBelow(child, true, relative + name + "/", keep, wanted);
    }
  }
  ::closedir(dir);
}

// The markers in `root` that no running pass holds, each opened and locked so that it stays
// unheld while it is looked at.
std::vector<std::string> unheldMarkers(const std::string& root) {
  std::vector<std::string> unheld;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return unheld;
  while (const dirent* item = ::readdir(dir)) {
    if (!isMarkerName(item->d_name)) continue;
    const int fd = ::openat(::dirfd(dir), item->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) unheld.emplace_back(item->d_name);
    ::close(fd);
  }
  ::closedir(dir);
  return unheld;
}

// The lowercased paths `files` lists whose names look like leftovers or kept parts: they are
// the client's.
std::set<std::string> listedLeftoverNames(const ManifestFiles& files) {
  std::set<std::string> listed;
  ManifestFiles::Reader reader(files, 0, files.size());
  ManifestFiles::Entry entry;
  while (reader.next(&entry)) {
    const std::string_view name = nameOf(entry.path);
    if (isPassLeftover(name) || name.starts_with(kKeptPartPrefix)) {
      listed.insert(indexKey(entry.path));
    }
  }
  return listed;
}

// The sweep's question for the parts of downloads that passes kept: is the object still one
// of the manifest's (the digests are gathered at the first part found).
WantedPart partsOf(const ManifestFiles& files) {
  auto digests = std::make_shared<std::optional<std::set<std::string>>>();
  return [&files, digests](std::string_view digest) {
    if (!*digests) {
      digests->emplace();
      ManifestFiles::Reader reader(files, 0, files.size());
      ManifestFiles::Entry entry;
      while (reader.next(&entry)) {
        if (entry.size >= kKeptPartFloor) (*digests)->insert(entry.hash.hex());
      }
    }
    return (*digests)->contains(std::string(digest));
  };
}

}  // namespace

bool isPassLeftover(std::string_view name) { return isTempName(name, kPassTempPrefix); }

void removePassLeftovers(const std::string& folder, bool recursive,
                         const std::set<std::string>& keep, const WantedPart& wanted) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeBelow(fd, recursive, "", keep, wanted);
}

PassLock::PassLock(const std::string& root, const std::string& clientFolder)
    : root_(root), clientFolder_(clientFolder) {
  lock_ = ::open(joinPath(root, kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0600);
  if (lock_ < 0) return;
  // Held exclusively only while a pass removes leftovers, which takes moments.
  lockOrWait(lock_, LOCK_SH);
  Result<TempFile> marker = TempFile::create(root, kMarkerPrefix, 0600);
  if (!marker.ok()) return;
  // Locked, so that a pass that looks for markers while this one is between two kinds of
  // the lock file's lock sees that this one is alive.
  if (::flock(marker.value().fd(), LOCK_EX | LOCK_NB) != 0) return;
  marker_.emplace(std::move(marker).value());
}

void PassLock::sweepIfAlone(const ManifestFiles& files) {
  files_ = &files;
  if (lock_ < 0) return;
  trySweep();
  // Whether the exclusive lock was had or not, the shared one may be gone with the attempt:
  // it is taken again before this pass makes another file.
  lockOrWait(lock_, LOCK_SH);
}

void PassLock::trySweep() {
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) return;
  const std::vector<std::string> cutOff = unheldMarkers(root_);
  if (cutOff.empty()) return;
  removePassLeftovers(root_, false);
  removePassLeftovers(clientFolder_, true, listedLeftoverNames(*files_), partsOf(*files_));
  // Only once everything is gone: a pass cut off in the middle of it leaves the markers for
  // the next one.
  for (const std::string& name : cutOff) ::unlink(joinPath(root_, name).c_str());
}

PassLock::~PassLock() {
  // A marker left behind is let go only after the last sweep, which would take it for a
  // cut-off pass's and remove it at once.
  if (!sweepNext_) marker_.reset();
  if (lock_ < 0) return;
  // Let go first: of two passes that end together, one is then sure to find itself alone.
  ::flock(lock_, LOCK_UN);
  if (files_ != nullptr) trySweep();
  if (marker_) marker_->release();
  ::close(lock_);
}

}  // namespace talmor
