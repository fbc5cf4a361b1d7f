/*
 * An acceptor thread starts one thread per connection, which does the TLS handshake and answers
 * each request head with the same stored bytes. The threads share the SSL context and the stop
 * flag, which they check between short polls. Shutdown therefore has an order: set the flag, join
 * the acceptor, join the connection threads, and only then free the context. The counters are
 * atomic, so a test can read them while the server runs.
 */
#include "support/raw_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/tls_fixture.h"

namespace talmor::test {
namespace {

SSL_CTX* serverContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context, testTls().certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, testTls().keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "cannot load the test certificate";
  }
  return context;
}

// Waits until `fd` has something to read or the server stops; false when it stops.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd ready{fd, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed here. A hang-up or socket error also
    // makes poll return above 0, and the call that follows then meets it.
    if (::poll(&ready, 1, 50) > 0) return true;
  }
  return false;
}

}  // namespace

RawTlsServer::RawTlsServer(std::string reply, bool keepOpen)
    : reply_(std::move(reply)), keepOpen_(keepOpen), context_(serverContext()) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Keeps programs started by the test from inheriting the listener and holding the port open.
  if (listener_ >= 0) ::fcntl(listener_, F_SETFD, FD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, so bind lets the kernel pick a free one and getsockname
  // writes the choice back into the address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (readable(listener_, stopping_)) {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ::fcntl(connection, F_SETFD, FD_CLOEXEC);
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, connection] { serve(connection); });
    }
  });
}

RawTlsServer::~RawTlsServer() {
  stopping_.store(true);
  acceptor_.join();
  // No lock is needed: the acceptor, the one thread that adds to this vector, has already ended.
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string RawTlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void RawTlsServer::serve(int connection) {
  // A client that hangs up first makes the reply's write fail; on this thread that is an error,
  // not a signal that ends the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* tls = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(tls, connection);
  bool open = readable(connection, stopping_) && SSL_accept(tls) == 1;
  std::string received;
  while (open) {
    // OpenSSL may hold decrypted bytes that poll cannot see on the socket. Without asking
    // SSL_pending first, the loop would wait for data that has already arrived.
    if (SSL_pending(tls) == 0 && !readable(connection, stopping_)) break;
    char block[4096];
    int got = SSL_read(tls, block, sizeof block);
    if (got <= 0) {
      // The client's close_notify or a bare end of the TCP stream: either way, it let go.
      int error = SSL_get_error(tls, got);
      if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
        closedByClient_.fetch_add(1);
      }
      break;
    }
    received.append(block, static_cast<size_t>(got));
    size_t end;
    // One read can bring several heads, and each gets its own reply; an incomplete head stays in
    // the buffer for the next read. Bodies are not parsed, so their bytes would count as the start
    // of the next head.
    while ((end = received.find("\r\n\r\n")) != std::string::npos) {
      received.erase(0, end + 4);
      requests_.fetch_add(1);
      SSL_write(tls, reply_.data(), static_cast<int>(reply_.size()));
      if (!keepOpen_) {
        // Sends close_notify before the socket closes, so that the client sees a proper TLS end
        // and not a truncated stream.
        SSL_shutdown(tls);
        open = false;
        break;
      }
    }
  }
  ERR_clear_error();
  SSL_free(tls);
  ::close(connection);
}

std::vector<int> connectionsTo(int port) {
  std::vector<int> found;
  // The cap keeps the scan short where the descriptor limit is very high.
  const int most = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
  for (int fd = 0; fd < most; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Fails for files and for listening sockets, which drops them. Of a connection with both ends
    // in this process, only the client's end matches, since the server's end has the client's port
    // as its peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found.push_back(fd);
    }
  }
  return found;
}

}  // namespace talmor::test
