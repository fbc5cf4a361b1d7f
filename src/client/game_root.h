#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// The fixed game folder, <configuration folder>/Talmor, when the configuration folder is known.
struct FixedRoot {
  std::string path;
  bool known = false;
};
FixedRoot fixedRoot();

/// The game folder, created with mode 0700 when missing, always an absolute path without
/// doubled or closing slashes (a relative home counts from the start-up working folder). Without a configuration folder it
/// falls back to the launcher executable's own folder when that can be written, else fails
/// with "$HOME is not defined". A folder on its way that is a link to nothing (a disk that is
/// not plugged in) fails with a sentence that says so; other failures carry the system's text
/// with the path.
Result<std::string> gameRoot();

}  // namespace talmor
