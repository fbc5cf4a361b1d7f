#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// The running executable's path, absolute, with symbolic links resolved: the path the system
/// reported at start, a relative one taken from the start-up working folder (a later change of
/// folder must not move it). "Не удалось определить путь к лаунчеру" when the system reports
/// none or the start-up folder is unknown; the system's error when a link cannot be resolved.
Result<std::string> selfPath();

/// The application bundle the launcher runs from (<x>.app/Contents/MacOS/<exe>), or "" when it
/// does not run from one.
std::string bundlePath();

}  // namespace talmor
