#pragma once

#include <string>

#include "core/error.h"
#include "platform/process.h"

namespace talmor {

/// The command that starts the client executable at `executable` against the game server:
/// the executable with the arguments "connect", "/u" + serverIP and "/p44406". The working
/// folder is left for the caller. Fails with "Несовместимый клиент. Требуется DaZedi для
/// macOS" when the file is not named Main (in any letter case), and with "Неполный клиент:
/// отсутствует содержимое Data" (or fonts) when that folder beside the executable is empty or
/// cannot be listed.
Result<Command> gameCommand(const std::string& executable);

}  // namespace talmor
