#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace talmor {

/// The folder recorded by recordStartWorkingFolder().
std::optional<std::string> recordedStartWorkingFolder();

/// HOME from the environment; "$HOME is not defined" when unset or empty.
Result<std::string> homeFromEnvironment();

/// <home>/Library/<name>; the home folder's error when there is none.
Result<std::string> homeLibraryFolder(const std::string& name);

/// The time on `clock` in nanoseconds; 0 if the clock cannot be read.
int64_t clockNanos(clockid_t clock);

}  // namespace talmor
