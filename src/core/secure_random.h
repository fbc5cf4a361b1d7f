#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace talmor {

/// `count` bytes from the system's secure random source.
Result<std::string> secureRandomBytes(size_t count);

/// A random suffix of decimal digits for temporary names.
std::string randomDigits(size_t count = 10);

}  // namespace talmor
