#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// Where a client folder keeps the executable that the launcher starts.
inline constexpr char kClientExecutable[] = "Main.app/Contents/MacOS/Main";

/// The executable of the client folder `clientFolder`.
std::string clientExecutable(const std::string& clientFolder);

/// Fails with "Нужен комплект DaZedi для macOS с Data и fonts в <clientFolder>" when the
/// system gives no information about the client folder's executable (missing, not reachable).
Error checkClientPresent(const std::string& clientFolder);

/// The data patterns, relative to the executable's folder `workingFolder`, in their order
/// (Data/Local/Eng/*.bmd, Data/World1/*, fonts/*.ttf): the first without a match fails with
/// "Не хватает игровых данных: <pattern>".
Error checkGameData(const std::string& workingFolder);

/// What every launcher checks of a client folder before a start, apart from what depends on
/// the last synchronisation and on the Mac it runs on: the executable is there, an arm64
/// single-architecture Mach-O file, the game data is beside it, and the launch command can be
/// built. The first failure as the launcher's own sentence, in the launcher's order.
Error checkClientFolder(const std::string& clientFolder);

}  // namespace talmor
