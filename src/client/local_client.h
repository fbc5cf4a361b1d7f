#pragma once

#include <string>

#include "core/error.h"
#include "platform/process.h"

namespace talmor {

/// Verifies the client in the game folder `root` (approved digest, CPU type, system version,
/// game data) and returns the command that starts it against the game server, or the first
/// failure as the sentence the user reads.
Result<Command> localClient(const std::string& root);

}  // namespace talmor
