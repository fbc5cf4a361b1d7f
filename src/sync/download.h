#pragma once

#include <sys/stat.h>

#include <string>

#include "core/error.h"
#include "sync/manifest.h"

namespace talmor {

/// Fetches the object of `entry` from the mirrors into a temporary file beside its target in
/// `clientFolder`, verifies length and digest while it streams, and renames it into place.
/// No error means the target now holds exactly the announced content; `written`, when given,
/// then receives the status of that file as it was renamed into place.
Error download(const std::string& clientFolder, const manifestFile& entry,
               struct stat* written = nullptr);

}  // namespace talmor
