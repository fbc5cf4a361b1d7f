#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace talmor::test {

/// A TCP listener on 127.0.0.1 that accepts connections and never says a word, so that a TLS
/// handshake against it stalls. Connections are held until the object goes away.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::thread thread_;
};

/// A loopback port on which nothing listens (bound once, then closed), so connecting to it
/// is refused.
int closedLoopbackPort();

}  // namespace talmor::test
