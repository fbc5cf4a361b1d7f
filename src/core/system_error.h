#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// The system's own error text for errno, with the operation and the path, in the form
/// "<op> <path>: <reason>" that the user reads unchanged.
std::string systemErrorText(const std::string& op, const std::string& path, int errnum);
Error systemError(const std::string& op, const std::string& path, int errnum);

}  // namespace talmor
