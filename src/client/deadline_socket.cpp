/*
 * Wraps a TCP socket so that waiting happens in poll, under a time limit, and not inside the
 * socket calls. Connecting has its own limit, while reads and writes share the stored deadline,
 * which is a point in time and does not start again with each call. A descriptor has one owner: a
 * move hands it over and leaves -1 behind, which the destructor skips.
 */
#include "client/deadline_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/system_error.h"
#include "platform/private_socket.h"
#include "platform/quiet_socket.h"

namespace talmor {
namespace {

bool makeNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds left until `deadline` for poll, rounded up so that poll never wakes early;
// -1 (wait without end) when there is no deadline.
int pollTimeout(DeadlineSocket::Clock::time_point deadline) {
  using namespace std::chrono;
  if (deadline == DeadlineSocket::Clock::time_point::max()) return -1;
  auto left = deadline - DeadlineSocket::Clock::now();
  if (left <= DeadlineSocket::Clock::duration::zero()) return 0;
  // With 1.2 ms left, the sum is 2.199999 ms and is cut to 2; exactly 1 ms stays 1.
  auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
  // The cap keeps the value within int. A longer wait just makes pollUntil go round again.
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `events` on `fd` until `deadline`; false when the deadline passes or poll fails.
bool pollUntil(int fd, short events, DeadlineSocket::Clock::time_point deadline) {
  for (;;) {
    if (deadline != DeadlineSocket::Clock::time_point::max() &&
        DeadlineSocket::Clock::now() >= deadline) {
      return false;
    }
    struct pollfd entry = {fd, events, 0};
    // A result of 0 or an interrupted call returns to the clock check above, which alone decides
    // that time is up.
    int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return true;  // errors and hang-ups show up in the call that follows
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Result<DeadlineSocket> DeadlineSocket::connect(const std::string& ipv4, uint16_t port,
                                               Clock::duration limit) {
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    return Error("invalid IPv4 address " + ipv4);
  }
  int fd = openPrivateSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return systemError("socket", "", errno);
  // Takes ownership, so the error returns below close the descriptor. Its constructor requests
  // non-blocking mode before connect is called, which is why EINPROGRESS is expected.
  DeadlineSocket socket(fd);
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) {
    return socket;
  }
  // An interrupted connect goes on in the background, so it is waited for in the same way.
  if (errno != EINPROGRESS && errno != EINTR) return systemError("connect", ipv4, errno);
  if (!pollUntil(fd, POLLOUT, Clock::now() + limit)) {
    return systemError("connect", ipv4, ETIMEDOUT);
  }
  // poll also wakes for a failed attempt, such as a refused connection; SO_ERROR tells that apart
  // from success.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return systemError("connect", ipv4, error);
  return socket;
}

DeadlineSocket::DeadlineSocket(int fd) : fd_(fd) {
  makeNonBlocking(fd_);
  preventSigpipe(fd_);
}

DeadlineSocket::DeadlineSocket(DeadlineSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_) {}

DeadlineSocket& DeadlineSocket::operator=(DeadlineSocket&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    deadline_ = other.deadline_;
  }
  return *this;
}

DeadlineSocket::~DeadlineSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeadlineSocket::waitFor(short events) { return pollUntil(fd_, events, deadline_); }

ssize_t DeadlineSocket::read(void* data, size_t size) {
  for (;;) {
    if (!waitFor(POLLIN)) return -1;
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return n;
    // Readiness can be gone by the time of the call, so these errors lead back to waiting under
    // the same deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

ssize_t DeadlineSocket::write(const void* data, size_t size) {
  for (;;) {
    if (!waitFor(POLLOUT)) return -1;
    // A peer that has gone away must give an error here, not a signal that ends the launcher.
    ssize_t n = ::send(fd_, data, size, quietSendFlags());
    // May be less than size; sending the rest is left to the caller.
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

}  // namespace talmor
