#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/byte_stream.h"
#include "core/error.h"

namespace talmor {

/// A TCP/IPv4 connection whose reads and writes all end at one absolute deadline. The socket
/// is non-blocking underneath; every read and write waits for it with poll until the deadline.
/// Closed when this object goes away.
class DeadlineSocket final : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  /// Connects to `ipv4` (dotted decimal) at `port`, allowing `limit` for the connection. The
  /// failure carries the system's text (or "invalid IPv4 address"); callers decide what the
  /// user reads. No deadline is set yet.
  static Result<DeadlineSocket> connect(const std::string& ipv4, uint16_t port,
                                        Clock::duration limit);

  /// Wraps an already connected socket (taking ownership); it is switched to non-blocking, and
  /// writing to a peer that has gone fails instead of raising SIGPIPE.
  explicit DeadlineSocket(int fd);
  DeadlineSocket(DeadlineSocket&& other) noexcept;
  DeadlineSocket& operator=(DeadlineSocket&& other) noexcept;
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;
  ~DeadlineSocket() override;

  /// Every later read and write fails once `deadline` has passed.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  ssize_t read(void* data, size_t size) override;
  ssize_t write(const void* data, size_t size) override;

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  bool waitFor(short events);

  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace talmor
