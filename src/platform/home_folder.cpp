/*
 * Reads $HOME and builds Library paths on it, passing a failed lookup on unchanged.
 */
#include <cstdlib>

#include "platform/platform_common.h"

namespace talmor {

Result<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Result<std::string> homeLibraryFolder(const std::string& name) {
  Result<std::string> home = homeFromEnvironment();
  if (!home.ok()) return home;
  // HOME=/Users/a and name "Caches" give /Users/a/Library/Caches.
  return home.value() + "/Library/" + name;
}

}  // namespace talmor
