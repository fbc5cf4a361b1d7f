// macOS turns SIGPIPE off per socket.
#include <sys/socket.h>

#include "platform/quiet_socket.h"

namespace talmor {

void preventSigpipe(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

int quietSendFlags() { return 0; }

}  // namespace talmor
