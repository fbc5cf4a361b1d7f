#pragma once

#include <string>

#include "client/byte_stream.h"
#include "core/error.h"

namespace talmor {

/// The game server's answer when its greeting, request and reply all went through.
inline constexpr char kNoAnswerText[] = "Нет ответа ZezeRE. Повтори подключение позже.";

/// Runs the status exchange on an open stream: reads the greeting, sends the channel list
/// request, reads and checks the reply header and reads the body. On success returns
/// "TALMOR онлайн · каналов: N"; any short read, end of stream, failed write or byte out of
/// place gives kNoAnswerText, and nothing more is sent after it. The stream is left open.
Result<std::string> channelList(ByteStream& stream);

}  // namespace talmor
