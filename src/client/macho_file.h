#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor {

/// CPU types of the Mach-O header.
inline constexpr uint32_t kCpuTypeArm64 = 0x0100000C;
inline constexpr uint32_t kCpuTypeX86_64 = 0x01000007;

/// Reads the header and the load commands of the single-architecture Mach-O file at `path`
/// (32- or 64-bit, either byte order) and returns the header's CPU type. Only the header and
/// the load commands are read. Fails with the system's error when the file cannot be opened or
/// read, with "<path>: not a single-architecture Mach-O file" for a universal file or one that
/// is no Mach-O file at all, and with "<path>: damaged Mach-O file (...)" when the header or
/// the load commands do not fit together or into the file. The file is closed on every way
/// out.
Result<uint32_t> machoCpuType(const std::string& path);

}  // namespace talmor
