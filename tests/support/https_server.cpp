/*
 * Serves HTTPS from a thread of its own on a loopback port picked by the system. The port is 0
 * until start() has run, so url() is of use only after it.
 */
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/tls_fixture.h"

namespace talmor::test {

TestHttpsServer::TestHttpsServer()
    : server_(std::make_unique<httplib::SSLServer>(testTls().certFile.c_str(),
                                                   testTls().keyFile.c_str())) {}

TestHttpsServer::~TestHttpsServer() { stop(); }

void TestHttpsServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind a test HTTPS port";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The other thread needs a moment to begin listening; this waits about one second at most (500
  // times 2 ms).
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TestHttpsServer::stop() {
  // Not joinable before start() or after an earlier stop(), so the destructor may follow an
  // explicit stop().
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace talmor::test
