/*
 * Answers platform questions from fields a test sets. The configuration and cache folders are
 * built on homeFolder(), so one missing home fails all three. Flushes are shown to a hook and can
 * be made to fail before the real platform sees them.
 */
#include "support/fake_platform.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>

#include "core/file_system.h"

namespace talmor::test {

Result<std::string> FakePlatform::homeFolder() const {
  // An empty home counts as missing, like an unset one.
  if (!home || home->empty()) return Error("$HOME is not defined");
  return *home;
}

Result<std::string> FakePlatform::configFolder() const {
  Result<std::string> folder = homeFolder();
  if (!folder.ok()) return folder;
  return folder.value() + "/Library/Application Support";
}

std::string descriptorPath(int fd) {
#ifdef __APPLE__
  constexpr int kGetPathCommand = 50;  // F_GETPATH
  char path[PATH_MAX];
  if (::fcntl(fd, kGetPathCommand, path) != 0) return "";
  Result<std::string> resolved = resolveLinks(path);
#else
  // Each entry there is a symbolic link to what the descriptor has open.
  Result<std::string> resolved = resolveLinks("/proc/self/fd/" + std::to_string(fd));
#endif
  return resolved.ok() ? resolved.value() : "";
}

bool FakePlatform::flush(int fd, Flush strength) const {
  // Runs before the failure check, so the hook also sees descriptors whose flush then fails.
  if (beforeFlush) beforeFlush(fd);
  if (flushFailure != 0) {
    errno = flushFailure;
    return false;
  }
  return systemPlatform().flush(fd, strength);
}

Result<std::string> FakePlatform::cacheFolder() const {
  Result<std::string> folder = homeFolder();
  if (!folder.ok()) return folder;
  return folder.value() + "/Library/Caches";
}

}  // namespace talmor::test
