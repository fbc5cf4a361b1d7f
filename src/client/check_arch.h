#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// Checks that the client executable at `executable` is a single-architecture Mach-O file for
/// 64-bit Arm and that the system is macOS 26 or newer. Fails with "Некорректный файл клиента"
/// (unreadable, not Mach-O, damaged or universal), then "Требуется Mac с процессором Apple
/// (M1 и новее)", then the version sentence; a system version that cannot be read or parsed
/// passes.
Error checkArch(const std::string& executable);

/// The executable half of checkArch alone, which holds on any machine: the first two failures
/// above.
Error checkCpuType(const std::string& executable);

}  // namespace talmor
