#pragma once

namespace talmor {

/// Makes writes to the socket `fd` whose peer has gone fail with an error instead of raising
/// SIGPIPE, which would end the launcher. Call once after creating the socket.
void preventSigpipe(int fd);

/// Flags for send() on a socket prepared by preventSigpipe.
int quietSendFlags();

}  // namespace talmor
