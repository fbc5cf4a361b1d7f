/*
 * Holds accepted connections open without sending anything, using one background thread. That
 * thread alone touches the list of held sockets until the destructor has joined it, so the list
 * needs no lock. A helper that binds a kernel-chosen loopback port serves both the server and the
 * search for a port that refuses connections.
 */
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talmor::test {
namespace {

int bindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the address asks for a free port; getsockname then tells which one it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

SilentServer::SilentServer() {
  listener_ = bindLoopback(&port_);
  if (::listen(listener_, 16) != 0) ADD_FAILURE() << "cannot listen";
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd ready{listener_, POLLIN, 0};
      // Wakes every 50 ms to look at the stop flag, since a blocking accept would hold up the
      // join.
      if (::poll(&ready, 1, 50) <= 0) continue;
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      held_.push_back(connection);
      accepted_.fetch_add(1);
    }
  });
}

SilentServer::~SilentServer() {
  stopping_.store(true);
  thread_.join();
  for (int connection : held_) ::close(connection);
  ::close(listener_);
}

int closedLoopbackPort() {
  int port = 0;
  int fd = bindLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace talmor::test
