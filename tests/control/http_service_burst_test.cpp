// The loopback service under many connections at once and under quick polls on one persistent
// connection, as a busy page or a flooding local program makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "control/http_service.h"
#include "control_test_support.h"
#include "support/raw_http.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BurstTest : public ::testing::Test {
 protected:
  BurstTest()
      : service_([this](const ControlRequest& request) { return server_->handle(request); }) {
    Result<int> listening = service_.listenLoopback();
    EXPECT_TRUE(listening.ok()) << listening.error().text();
    port_ = listening.ok() ? listening.value() : 0;
    host_ = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<ControlServer>(
        ControlContext{host_, test::kPrefix, "http://" + host_, "/game", "/cache"},
        test::unexpectedActions());
    serving_ = std::thread([this] { service_.serve(); });
  }
  ~BurstTest() override {
    service_.stop();
    serving_.join();
  }

  std::string poll(bool keepAlive) const {
    return test::controlRequest("POST", test::kPrefix + "progress", host_,
                                {{"Origin", "http://" + host_}, {"X-Talmor", "1"}}, keepAlive);
  }

  test::WindowStateGuard window_;
  ScopedSettings build_{test::buildSettings(true)};
  std::unique_ptr<ControlServer> server_;
  HttpService service_;
  std::thread serving_;
  int port_ = 0;
  std::string host_;
};

// A connection the system did not queue is only retried after a second; every one of a burst
// must be taken at once.
TEST_F(BurstTest, EveryConnectionOfABurstIsTakenAtOnce) {
  constexpr int kBurst = 64;
  std::vector<int> sockets;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    int connected = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS);
  }
  Clock::time_point deadline = Clock::now() + 900ms;
  int established = 0;
  for (int fd : sockets) {
    struct pollfd entry = {fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) ++established;
    }
  }
  EXPECT_EQ(established, kBurst);
  EXPECT_EQ(test::exchange(port_, poll(false)).status, 200);
  for (int fd : sockets) ::close(fd);
}

// A reply's body must not wait for the peer to acknowledge its head.
TEST_F(BurstTest, PollsOnOnePersistentConnectionAreAnsweredWithoutDelay) {
  constexpr int kPolls = 50;
  test::RawConnection connection(port_);
  Clock::time_point started = Clock::now();
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_TRUE(connection.send(poll(true)));
    ASSERT_EQ(connection.receive(5s).status, 200);
  }
  // Waiting for delayed acknowledgements costs about 40 ms a poll, 2 s for all of them.
  EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace talmor
