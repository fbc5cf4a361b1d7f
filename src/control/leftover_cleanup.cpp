/*
 * Deletes temporary items that interrupted operations left in one folder, which depends on the
 * kind of build. startLeftoverCleanup picks the folder and the name prefixes and hands both to a
 * task. There removeLeftovers lists the folder and puts each entry through a test of its name,
 * then its type, then its age, the last of which walks the tree below a folder. An entry that
 * lstat fails on counts as in use and stays.
 */
#include "control/leftover_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>

#include "control/detached_task.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "core/temp_file.h"
#include "platform/own_location.h"
#include "release/release_install.h"
#include "update/verified_download.h"

namespace talmor {
namespace {

const std::vector<std::string> kBundleLeftovers = {kUpdateTempPrefix};
const std::vector<std::string> kReleaseLeftovers = {kExtractionTempPrefix, kArchiveTempPrefix,
                                                    kStateTempPrefix};

bool isLeftoverName(const std::string& name, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return isTempName(name, prefix); });
}

// Gathers all names and closes the listing before returning, so callers can delete entries or
// descend without a directory stream held open. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const struct dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

std::optional<struct stat> statNoFollow(const std::string& path) {
  struct stat status;
  // lstat describes a link itself, not its target, so links fail the type test in removeLeftovers.
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// True when `path` or anything below it (links not followed) was modified after `since`, or
// cannot be looked at: only what is known to be old is removed.
bool changedSince(const std::string& path, const struct stat& status, int64_t since) {
  // A folder's own time moves when entries are added or removed, not when a file inside is
  // written, hence the walk below. A time equal to `since` counts as old.
  if (modificationNanos(status) > since) return true;
  if (!S_ISDIR(status.st_mode)) return false;
  for (const std::string& name : namesIn(path)) {
    std::string below = joinPath(path, name);
    std::optional<struct stat> inner = statNoFollow(below);
    if (!inner || changedSince(below, *inner, since)) return true;
  }
  return false;
}

}  // namespace

void removeLeftovers(const std::string& folder, const std::vector<std::string>& prefixes,
                     std::chrono::seconds age) {
  // File times follow the wall clock, so the limit does too. With an age of 60 minutes at 12:00 it
  // is 11:00: an item last modified at 11:20 stays, one from 10:50 goes.
  const int64_t since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - age).time_since_epoch())
          .count();
  for (const std::string& name : namesIn(folder)) {
    if (!isLeftoverName(name, prefixes)) continue;
    std::string path = joinPath(folder, name);
    std::optional<struct stat> status = statNoFollow(path);
    if (!status || !(S_ISREG(status->st_mode) || S_ISDIR(status->st_mode))) continue;
    if (changedSince(path, *status, since)) continue;
    removeAll(path);
  }
}

void startLeftoverCleanup(const std::string& cacheFolder) {
  std::string folder;
  const std::vector<std::string>* prefixes = nullptr;
  if (settings().isPersonal()) {
    std::string bundle = bundlePath();
    if (bundle.empty()) return;
    folder = parentFolder(bundle);
    // The list lives at namespace scope, so the task can use this pointer after the function has
    // returned.
    prefixes = &kBundleLeftovers;
  } else {
    folder = joinPath(cacheFolder, "Talmor");
    prefixes = &kReleaseLeftovers;
  }
  // Nobody waits for it; without a thread the items wait for the next start.
  startTask([folder, prefixes] { removeLeftovers(folder, *prefixes); });
}

}  // namespace talmor
