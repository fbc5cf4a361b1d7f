#pragma once

#include <string>

#include "core/error.h"
#include "sync/manifest.h"

namespace talmor {

/// Fetches the object of `entry` from the mirrors into a temporary file beside its target in
/// `clientFolder`, verifies length and digest while it streams, and renames it into place.
/// No error means the target now holds exactly the announced content.
Error download(const std::string& clientFolder, const manifestFile& entry);

}  // namespace talmor
