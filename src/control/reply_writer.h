#pragma once

#include <chrono>
#include <string>

#include "control/control_server.h"

namespace talmor {

/// How a reply is framed on its connection.
struct ReplyFraming {
  bool close = false;     // the connection ends after this reply
  bool headOnly = false;  // a HEAD request: the head says what a GET would get, without the body
  std::chrono::seconds keepAlive{20};  // how long an open connection waits for a next request
};

/// The bytes of `reply` as HTTP/1.1 sends them: the status line, the reply's own headers in
/// their order, then the connection's headers and the body's length (none on a 204), a blank
/// line and the body.
std::string replyBytes(const ControlReply& reply, const ReplyFraming& framing);

}  // namespace talmor
