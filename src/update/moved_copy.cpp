/*
 * Deletes the copy of the launcher that was left behind when it went on to run from a subfolder.
 * Path checks done purely on text come first, then the content comparison, so a file in the wrong
 * place is never compared or removed. The result comes from looking at the disk again after the
 * removal.
 */
#include "update/moved_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/file_system.h"
#include "core/retrying_removal.h"
#include "core/unicode_case.h"

namespace talmor {
namespace {

constexpr char kMovedFolderName[] = "DE Vorida";

// The last element's part from its last "." on; empty when it has none.
std::string extension(const std::string& path) {
  // Stopping at "/" keeps a dot in a folder name out: "/a.b/run" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return "";
}

// The shortest lexically equivalent path: no repeated or trailing separators, no "."
// elements, and every ".." resolved against the element before it.
std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // A relative path keeps its leading ".."; a rooted one drops it, so "/../a" becomes "/a".
        kept.push_back(element);
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// Everything before the last element, cleaned.
std::string cleanFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return cleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

std::string lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool pathExists(const std::string& path) {
  struct stat status;
  // Only ENOENT counts as gone; after another error, such as a denied lookup, the file is reported
  // as still there.
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

bool removeMovedOriginal(const std::string& moved, const std::string& own) {
  if (moved.empty() || moved.front() != '/') return false;
  if (!equalFold(extension(moved), extension(own))) return false;
  const std::string ownFolder = cleanFolder(own);
  // With own "/A/DE Vorida/T", ownFolder is "/A/DE Vorida" and its parent "/A", so moved must lie
  // directly in "/A".
  if (!equalFold(cleanFolder(moved), cleanFolder(ownFolder))) return false;
  if (!equalFold(lastElement(ownFolder), kMovedFolderName)) return false;
  if (!sameContents(moved, own)) return false;
  removeLater(moved, false);
  return !pathExists(moved);
}

}  // namespace talmor
