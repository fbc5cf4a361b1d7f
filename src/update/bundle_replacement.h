#pragma once

#include <string>

#include "core/error.h"
#include "update/self_update.h"

namespace talmor {

/// The running executable's path, absolute, with symbolic links resolved.
Result<std::string> selfPath();

/// The application bundle the launcher runs from (<x>.app/Contents/MacOS/<exe>), or "" when it
/// does not run from one.
std::string bundlePath();

/// Puts the package whose digest text is `macosDigest` in place of the running bundle: download
/// beside the bundle, unpack, check for an arm64 executable, clear attributes and sign ad hoc,
/// then move the bundle to <bundle>.old and the new one into its place (moving the old one back
/// when that fails). Updated only once the new bundle is in place; (no, no error) when the
/// launcher runs from no bundle. Every temporary item is gone on return. Runs under the
/// operation lock.
SelfUpdateResult applyUpdate(const std::string& macosDigest);

/// Relaunches the bundle with --updated and ends the process; returns only "no bundle".
Error restartSelf();

/// Starts the background removal of <bundle>.old and returns at once. Called only once the
/// launcher has served its page, so that a new bundle that fails to start, or dies before it
/// comes up, leaves the old one in place.
void cleanupUpdate();

/// Up to 20 attempts, 500 ms apart, to remove `path` (with its contents when `wholeTree`);
/// stops once it is gone. Gives up in silence.
void removeLater(const std::string& path, bool wholeTree);

}  // namespace talmor
