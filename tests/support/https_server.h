#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace talmor::test {

/// An in-process HTTPS server on 127.0.0.1 with the test certificate, for fault cases. Register
/// handlers on server() before start(); stop() (or the destructor) ends it.
class TestHttpsServer {
 public:
  TestHttpsServer();
  ~TestHttpsServer();

  httplib::SSLServer& server() { return *server_; }
  /// Binds a free port and starts serving on a thread of its own.
  void start();
  void stop();

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>" + path
  std::string url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace talmor::test
