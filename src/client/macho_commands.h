#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmor {

/// File types and build platforms of the Mach-O format.
inline constexpr uint32_t kMachoExecute = 2;
inline constexpr uint32_t kMachoPlatformMacos = 1;

/// What the load commands of a single-architecture Mach-O file say about how it runs.
struct MachoCommands {
  uint32_t cpuType = 0;
  uint32_t fileType = 0;
  /// From LC_BUILD_VERSION: the platform and the oldest system version, as "<major>.<minor>"
  /// (with ".<patch>" when it is not zero).
  std::optional<uint32_t> platform;
  std::string minimumVersion;
  /// Every dylib the file loads (LC_LOAD_DYLIB and its weak, re-exported, lazy and upward
  /// forms), in load command order.
  std::vector<std::string> dylibs;
  /// An LC_CODE_SIGNATURE whose data lies inside the file.
  bool codeSignature = false;
};

/// Reads the header and the load commands of the 64-bit little-endian (arm64 or x86-64)
/// Mach-O file at `path`. Fails with the system's error when the file cannot be read, with
/// "<path>: not a 64-bit Mach-O file" for anything else (universal files included), and with
/// "<path>: damaged Mach-O file (...)" when a command does not fit into its place.
Result<MachoCommands> readMachoCommands(const std::string& path);

/// A version field of the load commands (xxxx.yy.zz in nibbles) as text.
std::string machoVersionText(uint32_t version);

}  // namespace talmor
