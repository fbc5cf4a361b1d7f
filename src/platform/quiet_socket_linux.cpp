// Linux has no socket option for SIGPIPE; each send asks for no signal instead.
#include <sys/socket.h>

#include "platform/quiet_socket.h"

namespace talmor {

void preventSigpipe(int) {}

int quietSendFlags() { return MSG_NOSIGNAL; }

}  // namespace talmor
