#pragma once

#include <string>

namespace talmor {

/// True when `folder` can be listed and one of its names (other than "." and "..") matches
/// the shell pattern `pattern`. The match is case-sensitive and a leading dot is matched like
/// any other character; an entry of any kind counts. A folder that is missing or cannot be
/// read gives no match.
bool folderHasMatch(const std::string& folder, const std::string& pattern);

}  // namespace talmor
