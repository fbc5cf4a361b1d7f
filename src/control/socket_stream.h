#pragma once

#include <functional>

#include "control/http_connection.h"

namespace talmor {

/// An accepted TCP connection as a ConnectionStream. Owns the socket: closes it on destruction.
class SocketStream final : public ConnectionStream {
 public:
  /// `stopping` tells a connection waiting for its next request that the service is ending.
  SocketStream(int sock, std::function<bool()> stopping);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  ssize_t read(char* into, size_t size, Clock::time_point deadline) override;
  bool write(std::string_view bytes) override;
  bool waitForRequest(std::chrono::milliseconds idle) override;

  /// Ends the connection so that a reply already sent is not lost to a reset: with input left
  /// unread, closing at once would make the system reset the connection, and the reset can
  /// destroy the reply before the peer has read it. So the sending side is closed first, and
  /// what the peer still sends is read and dropped for a short while.
  void drainBeforeClose();

 private:
  int sock_;
  std::function<bool()> stopping_;
};

}  // namespace talmor
