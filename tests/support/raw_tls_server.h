#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmor::test {

/// A TLS server on 127.0.0.1 with the test certificate (HTTP/1.1 only, no ALPN) that answers
/// every request head it reads with the same bytes, written as they are, so that a test can
/// send replies no HTTP library would. Without `keepOpen` it closes each connection after its
/// reply; with it, it keeps the connection for further requests until the client closes it.
class RawTlsServer {
 public:
  explicit RawTlsServer(std::string reply, bool keepOpen = false);
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "/") const;
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  /// Connections on which the client ended the stream (a clean close or a plain end of file).
  int closedByClient() const { return closedByClient_.load(); }

 private:
  void serve(int connection);

  std::string reply_;
  bool keepOpen_;
  int listener_ = -1;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closedByClient_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

/// The descriptors of this process that are TCP connections to 127.0.0.1:`port`.
std::vector<int> connectionsTo(int port);

}  // namespace talmor::test
