#include "control/socket_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/quiet_socket.h"

namespace talmor {
namespace {

using Clock = ConnectionStream::Clock;

// How often a waiting connection looks whether the service is stopping.
constexpr std::chrono::milliseconds kStopCheck{200};

int pollFor(int sock, short events, int timeoutMs) {
  struct pollfd entry = {sock, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A reply leaves in one write, but a large one in several segments; under Nagle's rule a last
// short segment would wait for the peer to acknowledge the one before, which a peer that
// delays its acknowledgements does only after about 40 ms.
void sendWithoutDelay(int sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void clearKernelTimeouts(int sock) {
  struct timeval none = {};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

}  // namespace

SocketStream::SocketStream(int sock, std::function<bool()> stopping)
    : sock_(sock), stopping_(std::move(stopping)) {
  clearKernelTimeouts(sock_);
  sendWithoutDelay(sock_);
  preventSigpipe(sock_);
}

SocketStream::~SocketStream() {
  ::shutdown(sock_, SHUT_RDWR);
  ::close(sock_);
}

ssize_t SocketStream::read(char* into, size_t size, Clock::time_point deadline) {
  if (pollFor(sock_, POLLIN, millisUntil(deadline)) <= 0) return -1;
  ssize_t got;
  do {
    got = ::recv(sock_, into, size, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : got;
}

bool SocketStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(sock_, bytes.data(), bytes.size(), quietSendFlags());
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool SocketStream::waitForRequest(std::chrono::milliseconds idle) {
  Clock::time_point until = Clock::now() + idle;
  while (!stopping_()) {
    int left = millisUntil(until);
    if (left == 0) return false;
    int ready = pollFor(sock_, POLLIN, std::min<int>(left, static_cast<int>(kStopCheck.count())));
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

void SocketStream::drainBeforeClose() {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  ::shutdown(sock_, SHUT_WR);
  Clock::time_point until = Clock::now() + kLinger;
  char block[4096];
  while (pollFor(sock_, POLLIN, millisUntil(until)) > 0) {
    ssize_t got = ::recv(sock_, block, sizeof block, 0);
    if (got <= 0) break;
  }
}

}  // namespace talmor
