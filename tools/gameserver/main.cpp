// A stand-in for the game server's connection service, for the demo and the tests: listens on
// port 44406 of one IPv4 address and answers the launcher's status exchange with a list of
// channels, one thread per connection, until it is killed.
//
//   talmor-gameserver [--listen 127.0.0.1] [--channels 3]
//
// Prints one line "listening on <address>:44406" on standard output once it accepts
// connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 44406;
// The reply's length field is 16 bits wide: 7 + 4 * count must fit.
constexpr long kMaxChannels = (0xFFFF - 7) / 4;

struct Options {
  std::string address = "127.0.0.1";
  long channels = 3;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "talmor-gameserver: %s\nusage: talmor-gameserver [--listen ADDRESS] "
               "[--channels N]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--channels") {
      char* end = nullptr;
      options.channels = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || options.channels < 0 ||
          options.channels > kMaxChannels) {
        usage(("--channels takes a number from 0 to " + std::to_string(kMaxChannels)).c_str());
      }
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  return options;
}

bool sendAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool receiveExactly(int fd, unsigned char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The reply: header C2 <length> F4 06 <count>, then one 4-byte entry per channel (its number
// and a load of zero).
std::vector<unsigned char> channelReply(long channels) {
  unsigned length = static_cast<unsigned>(7 + 4 * channels);
  std::vector<unsigned char> reply = {
      0xC2, static_cast<unsigned char>(length >> 8),   static_cast<unsigned char>(length),  0xF4,
      0x06, static_cast<unsigned char>(channels >> 8), static_cast<unsigned char>(channels)};
  for (long channel = 1; channel <= channels; ++channel) {
    reply.push_back(static_cast<unsigned char>(channel >> 8));
    reply.push_back(static_cast<unsigned char>(channel));
    reply.push_back(0);
    reply.push_back(0);
  }
  return reply;
}

void serve(int fd, std::vector<unsigned char> reply) {
  // A client that never sends its request must not hold the thread for ever.
  struct timeval limit = {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::vector<unsigned char> greeting = {0xC1, 0x04, 0x00, 0x01};
  const unsigned char expected[4] = {0xC1, 0x04, 0xF4, 0x06};
  unsigned char request[4];
  if (sendAll(fd, greeting) && receiveExactly(fd, request, sizeof request) &&
      std::memcmp(request, expected, sizeof request) == 0) {
    sendAll(fd, reply);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) {
    usage(("not an IPv4 address: " + options.address).c_str());
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "talmor-gameserver: cannot listen on %s:%u: %s\n", options.address.c_str(),
                 kPort, std::strerror(errno));
    return 1;
  }
  std::printf("listening on %s:%u\n", options.address.c_str(), kPort);
  std::fflush(stdout);

  const std::vector<unsigned char> reply = channelReply(options.channels);
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "talmor-gameserver: accept: %s\n", std::strerror(errno));
      return 1;
    }
    std::thread(serve, client, reply).detach();
  }
}
