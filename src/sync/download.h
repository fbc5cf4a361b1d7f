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
/// then receives the status of that file as it was renamed into place.
///
/// An object of at least kKeptPartFloor bytes is written into its kept part beside the target
/// instead (keptPartPath), which stays when the download ends early for any reason but the
/// disk's own refusal; the next download of the object, from any mirror, asks only for the
/// rest. A body that breaks off goes on at the next mirror. Whatever the part and the mirrors
/// hold, only the verified whole object is renamed into place. `keptPart`, when given, tells
/// after a failure whether a part stays on the disk.
///
/// Without a kept part, what the disk already holds of the content (`sameContent`, the old
/// version at the target) is used first and only the rest is fetched (buildFromDisk); the
/// result is verified all the same.
Error download(const std::string& clientFolder, const manifestFile& entry,
               struct stat* written = nullptr, bool* keptPart = nullptr,
               const std::vector<SameContent>& sameContent = {});

}  // namespace talmor
