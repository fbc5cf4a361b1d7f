/*
 * Reads a folder entry by entry and stops at the first name that fits the shell pattern.
 */
#include "client/folder_match.h"

#include <dirent.h>
#include <fnmatch.h>

#include <cstring>

namespace talmor {

bool folderHasMatch(const std::string& folder, const std::string& pattern) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (!found) {
    const struct dirent* entry = ::readdir(listing);
    // The end of the listing and a read error both end the loop here, as no match.
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // Without FNM_PERIOD, so that hidden names count as well.
    found = ::fnmatch(pattern.c_str(), entry->d_name, 0) == 0;
  }
  ::closedir(listing);
  return found;
}

}  // namespace talmor
