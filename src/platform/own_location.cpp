/*
 * Makes the executable path reported by the platform absolute and free of links, then derives the
 * enclosing application bundle from it by folder names alone.
 */
#include "platform/own_location.h"

#include <optional>

#include "core/file_system.h"
#include "platform/platform.h"

namespace talmor {
namespace {

constexpr char kNoOwnPath[] = "Не удалось определить путь к лаунчеру";

}  // namespace

Result<std::string> selfPath() {
  std::optional<std::string> reported = platform().executablePath();
  if (!reported || reported->empty()) return Error(kNoOwnPath);
  std::string path = *reported;
  if (path.front() != '/') {
    std::optional<std::string> start = platform().startWorkingFolder();
    if (!start) return Error(kNoOwnPath);
    path = joinPath(*start, path);
  }
  return resolveLinks(path);
}

std::string bundlePath() {
  Result<std::string> self = selfPath();
  if (!self.ok()) return "";
  // For /Applications/X.app/Contents/MacOS/x this is the MacOS folder, and two parents further up
  // lies /Applications/X.app.
  const std::string executableFolder = parentFolder(self.value());
  if (baseName(executableFolder) != "MacOS") return "";
  const std::string bundle = parentFolder(parentFolder(executableFolder));
  if (!baseName(bundle).ends_with(".app")) return "";
  return bundle;
}

}  // namespace talmor
