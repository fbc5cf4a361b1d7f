#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// The running executable's path, absolute, with symbolic links resolved.
Result<std::string> selfPath();

/// The application bundle the launcher runs from (<x>.app/Contents/MacOS/<exe>), or "" when it
/// does not run from one.
std::string bundlePath();

/// Relaunches the bundle with --updated and ends the process; returns only "no bundle".
Error restartSelf();

/// Starts the background removal of <bundle>.old and returns at once.
void cleanupUpdate();

/// Up to 20 attempts, 500 ms apart, to remove `path` (with its contents when `wholeTree`);
/// stops once it is gone. Gives up in silence.
void removeLater(const std::string& path, bool wholeTree);

}  // namespace talmor
