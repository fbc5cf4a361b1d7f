/*
 * Speaks HTTP/1.1 over a bare loopback socket, so that tests choose the exact request bytes. What
 * the socket delivers gathers in pending_, from which receive() cuts one head and then one body,
 * leaving any surplus for the next call. One deadline covers the whole reply, however many reads
 * it takes.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace talmor::test {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string RawReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RawReply::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (::strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Back to -1, so that connected() says false and the destructor does not close the descriptor
    // a second time.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Does one wait and one read of up to 64 KiB. Timeout, end of stream and error all give false, so
// callers cannot tell them apart.
bool RawConnection::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  struct pollfd entry = {fd_, POLLIN, 0};
  // The time left must be positive before it reaches poll, which takes a negative timeout as "wait
  // forever".
  if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
  char block[65536];
  ssize_t n = ::recv(fd_, block, sizeof block, 0);
  if (n <= 0) return false;
  pending_.append(block, static_cast<size_t>(n));
  return true;
}

RawReply RawConnection::receive(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return {};
  }
  RawReply reply;
  // Keeps the CRLF of the last header line, so that each search for a line end below finds one.
  // The erase drops all four bytes of the separator.
  std::string head = pending_.substr(0, headEnd + 2);
  pending_.erase(0, headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends before 12. A shorter line leaves the
  // status at 0.
  if (statusLine.size() >= 12) reply.status = std::atoi(statusLine.c_str() + 9);
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t valueAt = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               valueAt == std::string::npos ? "" : line.substr(valueAt));
  }
  // Without the header this converts "" to 0, so a 204 yields an empty body without waiting.
  size_t length = static_cast<size_t>(std::atoll(reply.header("Content-Length").c_str()));
  while (pending_.size() < length) {
    if (!fill(deadline)) return {};
  }
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  // Bytes already read but not yet consumed count as more data, so the socket is not even asked.
  if (fd_ < 0 || !pending_.empty()) return false;
  struct pollfd entry = {fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // Peeking leaves a byte that did arrive for a later receive(). Only an orderly end gives 0; a
  // reset gives -1 and so false.
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

std::string controlRequest(const std::string& method, const std::string& target,
                           const std::string& host,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           bool keepAlive) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!keepAlive) request += "Connection: close\r\n";
  return request + "\r\n";
}

RawReply exchange(int port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return {};
  return connection.receive();
}

}  // namespace talmor::test
