#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmor::test {

/// What a fake game server does with the one connection it accepts.
struct GameServerScript {
  /// Sent one after another with a short pause between them, so that each arrives on its own.
  std::vector<std::string> greeting = {std::string("\xC1\x04\x00\x01", 4)};
  /// Sent once the 4-byte request has arrived; then the server stops writing. When empty, the
  /// server stops writing right after the greeting.
  std::string reply;
  /// Accept and never send anything.
  bool silent = false;
};

/// A game server in the test process on port 44406 of a random address in 127.0.0.0/8 (the
/// port is fixed, so every server gets its own address). It serves one connection by its
/// script, records every byte the client sent until the client closed, and gives up after 20
/// seconds without a client.
class FakeGameServer {
 public:
  explicit FakeGameServer(GameServerScript script);
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  const std::string& address() const { return address_; }
  /// Waits until the connection has ended and returns what the client sent.
  std::string received();

 private:
  void serve(GameServerScript script);

  std::string address_;
  int listener_ = -1;
  std::thread thread_;
  std::string received_;
};

/// A random loopback address such as "127.23.4.56" that nothing listens on at port 44406.
std::string unusedLoopbackAddress();

/// A well-formed or deliberately damaged reply: kind, length, code, sub-code and count as
/// given, then `bodyBytes` bytes of channel entries and `extra` after them.
std::string channelReply(unsigned count, unsigned length, size_t bodyBytes,
                         unsigned char kind = 0xC2, unsigned char code = 0xF4,
                         unsigned char subCode = 0x06, const std::string& extra = "");
/// The reply of a server with `count` channels.
std::string channelReply(unsigned count);

}  // namespace talmor::test
