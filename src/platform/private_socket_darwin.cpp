// macOS has no flag that makes a socket close-on-exec as it is made; the flag follows at
// once, and a program started in between still gets nothing (POSIX_SPAWN_CLOEXEC_DEFAULT).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_socket.h"

namespace talmor {
namespace {

int closeOnExec(int fd) {
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int openPrivateSocket(int domain, int type, int protocol) {
  return closeOnExec(::socket(domain, type, protocol));
}

int acceptPrivateConnection(int listener) {
  return closeOnExec(::accept(listener, nullptr, nullptr));
}

}  // namespace talmor
