#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <sys/types.h>

#include "control/control_server.h"

namespace talmor {

/// Limits of the HTTP/1.1 service in front of the control server.
struct HttpLimits {
  /// From a connection's accept, or from the first byte of a later request on it, until the
  /// request's head has been read in full.
  std::chrono::milliseconds headerRead{5000};
  /// How long a persistent connection may wait for its next request.
  std::chrono::milliseconds idle{20000};
  /// The most a request's head (request line and header lines) may hold.
  size_t headBytes = 64 * 1024;
};

/// The longest request line, and the longest header line, a request may have.
inline constexpr size_t kHeadLineBytes = 8192;

/// Requests served on one connection before it is closed; reconnecting is cheap on loopback.
inline constexpr size_t kRequestsPerConnection = 1000;

/// One connection's bytes, as the request loop reads and writes them.
class ConnectionStream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ConnectionStream() = default;

  /// Up to `size` bytes, waiting for them until `deadline`. 0 at the peer's end; -1 on an error
  /// or once the deadline has passed.
  virtual ssize_t read(char* into, size_t size, Clock::time_point deadline) = 0;

  /// Sends all of `bytes`; false when the peer has gone.
  virtual bool write(std::string_view bytes) = 0;

  /// Waits for the first byte of a next request, or for the peer's end (which the next read
  /// reports). False after `idle`, or once the service is stopping.
  virtual bool waitForRequest(std::chrono::milliseconds idle) = 0;
};

using HttpHandler = std::function<ControlReply(const ControlRequest&)>;

/// How a connection's requests ended.
enum class ConnectionEnd {
  kDone,    // nothing left unread: the peer ended, fell idle, or the last reply said close
  kUnread,  // input is left that was never read (a refused head, a body): drain before closing
};

/// Serves requests on `stream` one after another, as HTTP/1.1 keep-alive allows, until the
/// connection must close; `stopping` is asked before each next request. Every head must be
/// complete within `limits.headerRead` and `limits.headBytes`; a request line longer than
/// kHeadLineBytes gets 414, a malformed one or a longer header line 400, and the connection
/// closes after such a reply. A request that announces a body is answered without reading it,
/// and its connection closes after the reply. Reading a body and writing a reply have no time
/// limit.
ConnectionEnd serveConnection(ConnectionStream& stream, const HttpHandler& handler,
                              const HttpLimits& limits, const std::function<bool()>& stopping);

}  // namespace talmor
