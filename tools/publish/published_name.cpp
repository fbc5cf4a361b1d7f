#include "published_name.h"

#include <cstdio>

#include "core/utf8.h"

namespace talmor::publish {

bool isUtf8(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const Utf8Step step = nextUtf8(name, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string shownName(std::string_view name) {
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    const Utf8Step step = nextUtf8(name, at);
    if (step.valid) {
      shown.append(name.substr(at, step.length));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(name[at]));
      shown += escaped;
    }
    at += step.length;
  }
  return shown;
}

}  // namespace talmor::publish
