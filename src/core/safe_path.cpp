/*
 * Checks a relative path as a whole, then element by element between slashes.
 */
#include "core/safe_path.h"

namespace talmor {

bool valid(std::string_view path) {
  if (path.empty() || path.size() > 220) return false;
  // The explicit length 3 keeps the NUL in the set.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element.back() == '.' || element.back() == ' ') return false;
    if (end == std::string_view::npos) return true;
    // For "a/" the next element is empty, so a trailing slash is refused.
    start = end + 1;
  }
}

}  // namespace talmor
