#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor::publish {

/// The side file of an object in the objects folder: "<digest>.blocks".
std::string blockFileName(const std::string& digest);

/// Makes sure the object `digest` of `size` bytes in `objectsFolder`, when large enough to gain
/// from it, has its side file listing its blocks (written beside it under a temporary name and
/// renamed into place, after the object and so before any manifest lists it). A side file that
/// is already sound for this object is left alone. `written` says whether one was written.
Error storeBlockFile(const std::string& objectsFolder, const std::string& digest, int64_t size,
                     bool* written);

}  // namespace talmor::publish
