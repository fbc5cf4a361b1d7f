#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talmor {

/// How long nothing in a temporary item may have changed before it counts as left behind.
/// Every operation that owns one writes to it at least that often: the downloads into them
/// end within 30 minutes, unpacking and signing write without pause.
inline constexpr std::chrono::minutes kLeftoverAge{60};

/// Removes the launcher's own temporary items in `folder` that an operation left when the
/// launcher was ended in the middle of it: regular files and folders named one of `prefixes`
/// followed by decimal digits only, in which nothing (the item itself, or anything below a
/// folder) was modified for `age`. Another launcher may be running beside this one, so a
/// younger item may still be in use and stays. Links and every other name are never touched;
/// failures are ignored.
void removeLeftovers(const std::string& folder, const std::vector<std::string>& prefixes,
                     std::chrono::seconds age = kLeftoverAge);

/// At the interface start, on a task of its own: in personal builds the stalled self-update's
/// items beside the running bundle, in the other builds the interrupted release install's
/// items in <cache folder>/Talmor.
void startLeftoverCleanup(const std::string& cacheFolder);

}  // namespace talmor
