#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace talmor::test {

/// One HTTP/1.1 reply as it came over the wire.
struct RawReply {
  int status = 0;  // 0 when no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value of `name` (any letter case), or "" when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

/// A plain TCP connection to 127.0.0.1:`port` that writes requests byte for byte and reads
/// replies framed by Content-Length (replies of this server always carry one, or are 204).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  /// The next reply; status 0 when the connection ended or nothing came within `timeout`.
  RawReply receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// True when the server has closed the connection (within `timeout`) with no more data.
  bool closedByPeer(std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

/// A request for the control server: `method` and `target`, then Host, then the given headers
/// in order, then "Connection: close" unless `keepAlive`.
std::string controlRequest(const std::string& method, const std::string& target,
                           const std::string& host,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           bool keepAlive = false);

/// Sends one request on a fresh connection and returns the reply.
RawReply exchange(int port, const std::string& request);

}  // namespace talmor::test
