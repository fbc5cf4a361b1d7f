#include "client/game_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "platform/own_location.h"
#include "platform/platform.h"

namespace talmor {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr char kWriteTestPrefix[] = ".talmor-write-";

// `path` with its steps joined by single slashes, without "." steps or a closing slash. ".."
// steps stay: across a symbolic link they lead elsewhere than a shortened text would.
std::string tidyPath(const std::string& path) {
  std::string tidy;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view step(path.data() + start, end - start);
    if (!step.empty() && step != ".") {
      if (!tidy.empty() || path.front() == '/') tidy += '/';
      tidy.append(step);
    }
    start = end + 1;
  }
  if (tidy.empty()) return path.front() == '/' ? "/" : ".";
  return tidy;
}

// The fixed folder as every text shows it and every started client gets it: a HOME such as
// "h2" or "/Users/a/" would otherwise give a path that moves with the client's own working
// folder, or doubled slashes. A relative one counts from the start-up working folder.
Result<std::string> absoluteFolder(const std::string& path) {
  if (!path.empty() && path.front() == '/') return tidyPath(path);
  std::optional<std::string> start = platform().startWorkingFolder();
  if (!start) return systemError("getwd", "", ENOENT);
  return tidyPath(*start + "/" + path);
}

bool writable(const std::string& folder) {
  // The probe file is closed and removed when it goes out of scope; failures there do not
  // matter, the folder has shown that it takes new files.
  return TempFile::create(folder, kWriteTestPrefix, 0600).ok();
}

// The folder of the launcher's own executable with every link resolved, when it takes new
// files. Why it is unusable is never reported: it only rules the folder out.
std::optional<std::string> usableExecutableFolder() {
  Result<std::string> own = selfPath();
  if (!own.ok()) return std::nullopt;
  std::string folder = parentFolder(own.value());
  if (!writable(folder)) return std::nullopt;
  return folder;
}

// The first step of `path` that is a symbolic link to nothing, such as a folder moved to an
// external disk that is not plugged in: the system's own "File exists" would say nothing to a
// player there.
std::optional<std::string> danglingLinkOn(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string step = path.substr(0, end);
    struct stat status;
    if (::lstat(step.c_str(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode) && ::stat(step.c_str(), &status) != 0 && errno == ENOENT) {
      return step;
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

}  // namespace

FixedRoot fixedRoot() {
  Result<std::string> config = platform().configFolder();
  if (!config.ok()) return {};
  return {joinPath(config.value(), "Talmor"), true};
}

Result<std::string> gameRoot() {
  FixedRoot fixed = fixedRoot();
  if (fixed.known) {
    Result<std::string> folder = absoluteFolder(fixed.path);
    if (!folder.ok()) return folder;
    Error made = makeFolders(folder.value(), kFolderMode);
    if (made.failed()) {
      if (std::optional<std::string> link = danglingLinkOn(folder.value())) {
        return Error("Папка игры недоступна: " + *link +
                     " указывает на папку, которой нет (отключён внешний диск?)");
      }
      return made;
    }
    return folder;
  }
  if (std::optional<std::string> folder = usableExecutableFolder()) return *folder;
  // Without a home the cache folder is unknown too; its failure is the one the user reads.
  Result<std::string> cache = platform().cacheFolder();
  return cache.ok() ? Error("$HOME is not defined") : cache.error();
}

}  // namespace talmor
