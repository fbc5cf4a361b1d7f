#pragma once

#include <string>

#include "core/error.h"

namespace talmor::publish {

/// Where a launcher package's bundle keeps the executable that a launcher starts after the swap.
inline constexpr char kBundleExecutable[] = "Talmor.app/Contents/MacOS/Talmor";

/// Proves the launcher package at `package` sound the way a launcher will before it swaps it
/// in: unpacks it with the launcher's own unpacker into a new folder below `scratchParent`
/// (removed again on every way out), then requires Talmor.app/Contents/MacOS/Talmor to be a
/// single-architecture arm64 Mach-O file with an execute bit, and its Info.plist to give the
/// version `announced` (checkVersionAgrees). Fails with a sentence that carries the launcher's
/// or the system's text.
Error checkPackage(const std::string& package, const std::string& scratchParent,
                   int64_t announced);

/// The version that the bundle at `bundle` says it is (bundleVersion) must be `announced`, the
/// version ready.json gives it: a launcher that installed a package of another version would
/// find the update again at every start.
Error checkVersionAgrees(const std::string& bundle, int64_t announced);

/// The executable rules alone, for the file at `path` on disk: an arm64 single-architecture
/// Mach-O file with an execute bit. `shown` names it in the sentence of a failure.
Error checkBundleExecutable(const std::string& path, const std::string& shown);

}  // namespace talmor::publish
