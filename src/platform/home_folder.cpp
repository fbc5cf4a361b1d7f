#include <cstdlib>

#include "platform/platform_common.h"

namespace talmor {

Result<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

}  // namespace talmor
