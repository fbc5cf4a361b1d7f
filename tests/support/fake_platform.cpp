#include "support/fake_platform.h"

#include <cerrno>

namespace talmor::test {

Result<std::string> FakePlatform::homeFolder() const {
  if (!home || home->empty()) return Error("$HOME is not defined");
  return *home;
}

Result<std::string> FakePlatform::configFolder() const {
  Result<std::string> folder = homeFolder();
  if (!folder.ok()) return folder;
  return folder.value() + "/Library/Application Support";
}

bool FakePlatform::flush(int fd, Flush strength) const {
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
