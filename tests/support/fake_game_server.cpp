/*
 * Plays a scripted game server for one client on a random loopback address. The constructor binds
 * and listens, then starts a thread that runs serve(): greeting, an optional reply once four bytes
 * have come, and then reading until the client is done. What the client sent collects in
 * received_, which received() hands out after joining the thread. channelReply() builds reply
 * bytes for such scripts, and unusedLoopbackAddress() finds an address where nobody listens.
 */
#include "support/fake_game_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace talmor::test {
namespace {

// The port is the same for every server, so servers running side by side need different addresses.
constexpr uint16_t kPort = 44406;
// Limits each single wait, not the whole conversation.
constexpr int kGiveUpMs = 20000;

std::string randomLoopbackAddress() {
  // The generator is shared by all callers, so the lock keeps threads from changing its state at
  // once.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
         std::to_string(octet(random));
}

struct sockaddr_in socketAddress(const std::string& address) {
  struct sockaddr_in result = {};
  result.sin_family = AF_INET;
  result.sin_port = htons(kPort);
  ::inet_pton(AF_INET, address.c_str(), &result.sin_addr);
  return result;
}

bool readable(int fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  // A hang-up or error also makes poll() return a positive count; the accept() or recv() that
  // follows then tells what happened.
  return ::poll(&entry, 1, kGiveUpMs) > 0;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
    // away into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Appends what arrives to `into` until `want` bytes have come (or the stream ends).
void receive(int fd, std::string& into, size_t want) {
  char block[1024];
  // Bytes already in `into` count towards `want`. A block is read whole, so the result may be
  // longer than asked for.
  while (into.size() < want && readable(fd)) {
    ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n <= 0) return;
    into.append(block, static_cast<size_t>(n));
  }
}

}  // namespace

FakeGameServer::FakeGameServer(GameServerScript script) {
  // An address already in use makes bind() fail; the socket is closed and another address is
  // tried, up to 50 times.
  for (int attempt = 0; attempt < 50 && listener_ < 0; ++attempt) {
    address_ = randomLoopbackAddress();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = socketAddress(address_);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 4) == 0) {
      listener_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (listener_ < 0) {
    ADD_FAILURE() << "no free loopback address for the fake game server";
    return;
  }
  // Started last, when the socket already listens, so a client can connect as soon as the
  // constructor returns.
  thread_ = std::thread(&FakeGameServer::serve, this, std::move(script));
}

FakeGameServer::~FakeGameServer() {
  // The thread still uses the listener, so it is joined before the close. If no client ever came,
  // this waits until serve() gives up.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string FakeGameServer::received() {
  // The thread fills received_ without a lock; joining first means it has finished writing. The
  // call therefore blocks until the client closes or falls quiet for the time limit.
  if (thread_.joinable()) thread_.join();
  return received_;
}

void FakeGameServer::serve(GameServerScript script) {
  if (!readable(listener_)) return;
  int client = ::accept(listener_, nullptr, nullptr);
  if (client < 0) return;
  int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!script.silent) {
    for (size_t i = 0; i < script.greeting.size(); ++i) {
      // The pause, with TCP_NODELAY set, sends the pieces apart, so the client has to cope with a
      // greeting that arrives in parts.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sendAll(client, script.greeting[i]);
    }
    // Without a reply to give, the server hangs up right after its greeting.
    if (!script.reply.empty()) receive(client, received_, 4);
    // A client that hangs up early leaves fewer than four bytes and gets no reply.
    if (received_.size() == 4) sendAll(client, script.reply);
    ::shutdown(client, SHUT_WR);
  }
  // SIZE_MAX is never reached, so this reads until the client closes or goes quiet. The sending
  // side is already shut unless the script is silent, so the client sees the end of the stream
  // while its own bytes are still collected.
  receive(client, received_, SIZE_MAX);
  ::close(client);
}

std::string unusedLoopbackAddress() {
  for (;;) {
    // A port that can be bound has no listener; nobody else picks the same random address.
    std::string address = randomLoopbackAddress();
    // The socket is bound but does not listen, and is closed again at once, so a later connection
    // to the address finds no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in bound = socketAddress(address);
    bool free = ::bind(fd, reinterpret_cast<struct sockaddr*>(&bound), sizeof bound) == 0;
    ::close(fd);
    if (free) return address;
  }
}

// `length` and `count` go into the header as given, high byte first, and `bodyBytes` sets the real
// body size separately. A test can thus build a reply whose header disagrees with its body.
std::string channelReply(unsigned count, unsigned length, size_t bodyBytes, unsigned char kind,
                         unsigned char code, unsigned char subCode, const std::string& extra) {
  std::string reply = {static_cast<char>(kind),          static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF), static_cast<char>(code),
                       static_cast<char>(subCode),       static_cast<char>(count >> 8),
                       static_cast<char>(count & 0xFF)};
  // Each group of four bytes carries its number, from 1, in its second byte: eight bytes give 0 1
  // 0 0 0 2 0 0.
  for (size_t i = 0; i < bodyBytes; ++i) reply += static_cast<char>(i % 4 == 1 ? i / 4 + 1 : 0);
  return reply + extra;
}

// The consistent form, whose length includes the seven header bytes: a count of 2 gives length 15
// and a body of 8 bytes.
std::string channelReply(unsigned count) { return channelReply(count, 7 + 4 * count, 4 * count); }

}  // namespace talmor::test
