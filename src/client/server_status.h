#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor {

/// The game server's TCP port, which the client is also told to connect to.
inline constexpr uint16_t kGameServerPort = 44406;

/// Probes the game server at serverIP:44406 over TCP/IPv4 (5 seconds to connect, then 5 seconds
/// for the whole exchange) and returns "TALMOR онлайн · каналов: N". Fails with
/// "Нет соединения с TALMOR" when no connection is made, and with
/// "Нет ответа ZezeRE. Повтори подключение позже." when the exchange fails. Shares nothing, so
/// calls may overlap.
Result<std::string> serverStatus();

}  // namespace talmor
