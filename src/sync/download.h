#pragma once

#include <sys/stat.h>

#include <string>

#include "core/error.h"
#include "sync/delta_download.h"
#include "sync/manifest.h"

namespace talmor {

/// Fetches the object of `entry` from the mirrors into a temporary file beside its target in
/// `clientFolder`, verifies length and digest while it streams, and renames it into place.
/// No error means the target now holds exactly the announced content; `written`, when given,
/// then receives the status of that file as it was renamed into place. What the disk already
/// holds of the content (`sameContent`, the old version at the target) is used first and only
/// the rest is fetched (buildFromDisk); the result is verified all the same.
Error download(const std::string& clientFolder, const manifestFile& entry,
               struct stat* written = nullptr, const std::vector<SameContent>& sameContent = {});

}  // namespace talmor
