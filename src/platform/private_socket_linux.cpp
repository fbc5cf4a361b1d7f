/*
 * SOCK_CLOEXEC sets the flag within both calls, so there is no second step that could fail.
 */
#include <sys/socket.h>

#include "platform/private_socket.h"

namespace talmor {

int openPrivateSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int acceptPrivateConnection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace talmor
