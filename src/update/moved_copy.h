#pragma once

#include <string>

namespace talmor {

/// Removes the first copy `moved` of the launcher when the running executable `own` is its
/// byte-for-byte twin in a "DE Vorida" folder beside it. Returns whether `moved` is gone.
bool removeMovedOriginal(const std::string& moved, const std::string& own);

}  // namespace talmor
