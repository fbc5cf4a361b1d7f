#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor::publish {

/// Where a launcher bundle keeps its property list, relative to the bundle.
inline constexpr char kInfoPlist[] = "Contents/Info.plist";

/// The launcher version a bundle says it is: CFBundleVersion in the top-level dictionary of
/// the XML property list at `infoPlist`, which the build takes from TALMOR_LAUNCHER_VERSION and
/// a launcher compares with ready.json. It must be a decimal integer above 0 that fits in 64
/// bits, as ready.json's "version". Fails with a sentence naming Contents/Info.plist.
Result<int64_t> bundleVersion(const std::string& infoPlist);

}  // namespace talmor::publish
