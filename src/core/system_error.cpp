/*
 * Builds the error text from the operation, the path and strerror's reason; an empty path drops
 * out together with its space.
 */
#include "core/system_error.h"

#include <cstring>

namespace talmor {

std::string systemErrorText(const std::string& op, const std::string& path, int errnum) {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  return text + ": " + std::strerror(errnum);
}

Error systemError(const std::string& op, const std::string& path, int errnum) {
  return Error(systemErrorText(op, path, errnum));
}

}  // namespace talmor
