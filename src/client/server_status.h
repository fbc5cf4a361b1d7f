#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// Probes the game server at serverIP:44406 and returns "TALMOR онлайн · каналов: N", or
/// "Нет соединения с TALMOR" / "Нет ответа ZezeRE. Повтори подключение позже.".
Result<std::string> serverStatus();

}  // namespace talmor
