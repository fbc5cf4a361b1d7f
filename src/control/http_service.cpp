// cpp-httplib does the HTTP framing and writes the replies; this file puts our own listener,
// accept loop, connection loop and socket stream under it. The library's own stream only knows a limit per read and
// per write, counts a header section's time only between bytes, and percent-decodes header
// values; its keep-alive loop serves at most a few requests per connection. Here a request's
// head must be complete within one fixed time, is capped in size, and is kept byte for byte,
// so the host, origin and marker tests see exactly what was sent.
#include "control/http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "control/detached_task.h"
#include "control/request_head.h"
#include "core/system_error.h"
#include "platform/private_socket.h"

namespace talmor {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting connection looks whether the service is stopping.
constexpr std::chrono::milliseconds kStopCheck{200};
// Requests served on one connection before it is closed; reconnecting is cheap on loopback.
constexpr size_t kRequestsPerConnection = 1000;

int pollFor(int sock, short events, int timeoutMs) {
  struct pollfd entry = {sock, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// One connection's bytes. While a request's head is read, every byte handed out is kept, the
// head may not grow beyond its cap, and reading stops at the head's deadline. After the head
// nothing is timed: a body or a reply may take as long as the peer needs.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, size_t headLimit) : sock_(sock), headLimit_(headLimit) {}

  void beginHead(Clock::time_point deadline) {
    inHead_ = true;
    head_.clear();
    method_.clear();
    deadline_ = deadline;
    closeAfterReply_ = false;
  }
  std::string endHead() {
    inHead_ = false;
    return std::move(head_);
  }
  bool inHead() const { return inHead_; }
  void closeAfterReply() { closeAfterReply_ = true; }
  bool mustClose() const { return closeAfterReply_; }
  /// The method of the request line as it was sent; empty when no request line was read.
  const std::string& method() const { return method_; }

  // Reads ahead until the request line is complete (within the head's cap and deadline) and
  // notes its method. A method the library does not know is handed to it as GET.
  void readRequestLine() {
    while (input_.find('\n', offset_) == std::string::npos) {
      if (input_.size() - offset_ > headLimit_ || fill() <= 0) return;
    }
    method_ = requestLineMethod(std::string_view(input_).substr(offset_)).value_or("");
    input_ = libraryRequestLine(input_.substr(offset_));
    offset_ = 0;
  }

  // Waits for the first byte of the next request (or the peer's end, which the next read
  // reports): false after `idle`, or once `stopping` says so.
  template <typename Stopping>
  bool waitForRequest(std::chrono::milliseconds idle, Stopping stopping) {
    if (offset_ < input_.size()) return true;
    Clock::time_point until = Clock::now() + idle;
    while (!stopping()) {
      int left = millisUntil(until);
      if (left == 0) return false;
      int slice = std::min<int>(left, static_cast<int>(kStopCheck.count()));
      int ready = pollFor(sock_, POLLIN, slice);
      if (ready > 0) return true;
      if (ready < 0) return false;
    }
    return false;
  }

  bool is_readable() const override {
    return offset_ < input_.size() || pollFor(sock_, POLLIN, 0) > 0;
  }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == input_.size()) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    size_t n = std::min(size, input_.size() - offset_);
    if (inHead_) {
      if (head_.size() + n > headLimit_) return -1;
      head_.append(input_, offset_, n);
    }
    std::memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  // SIGPIPE is ignored process-wide by httplib::Server, so a vanished peer is an error here.
  ssize_t write(const char* ptr, size_t size) override {
    ssize_t sent;
    do {
      sent = ::send(sock_, ptr, size, 0);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Appends the next bytes that arrive to what is still unread.
  ssize_t fill() {
    if (inHead_ && pollFor(sock_, POLLIN, millisUntil(deadline_)) <= 0) return -1;
    char block[4096];
    ssize_t got;
    do {
      got = ::recv(sock_, block, sizeof block, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    input_.erase(0, offset_);
    offset_ = 0;
    input_.append(block, static_cast<size_t>(got));
    return got;
  }

  template <typename Query>
  void addressOf(Query query, std::string& ip, int& port) const {
    struct sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (query(sock_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return;
    ip = text;
    port = ntohs(address.sin_port);
  }

  int sock_;
  size_t headLimit_;
  std::string input_;  // bytes received and not yet handed out, from offset_ on
  size_t offset_ = 0;
  bool inHead_ = false;
  std::string head_;
  std::string method_;
  Clock::time_point deadline_{};
  bool closeAfterReply_ = false;
};

// The stream of the request this task is serving; the pre-routing handler runs on the same
// task as the connection loop that set it.
thread_local ConnectionStream* currentStream = nullptr;

// One task per connection, in place of the library's fixed pool, whose threads a few
// long-running requests could all hold. waitForAll() returns once every task has ended.
class TaskPerConnection {
 public:
  void start(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(tasks_->mutex);
      ++tasks_->running;
    }
    auto serve = [tasks = tasks_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(tasks->mutex);
      if (--tasks->running == 0) tasks->ended.notify_all();
    };
    // Without a new thread the connection is served here; accepting waits until it ends.
    if (!startTask(serve)) serve();
  }

  void waitForAll() {
    std::unique_lock<std::mutex> lock(tasks_->mutex);
    tasks_->ended.wait(lock, [this] { return tasks_->running == 0; });
  }

 private:
  struct Tasks {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// Failures of accept that concern one connection, or a shortage that passes.
bool acceptCanGoOn(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE ||
         error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Closing a socket with unread input makes the system reset the connection, and the reset
// can destroy the reply before the peer has read it. So the sending side is closed first,
// and what the peer still sends is read and dropped for a short while.
void drainBeforeClose(int sock) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  ::shutdown(sock, SHUT_WR);
  Clock::time_point until = Clock::now() + kLinger;
  char block[4096];
  while (pollFor(sock, POLLIN, millisUntil(until)) > 0) {
    ssize_t got = ::recv(sock, block, sizeof block, 0);
    if (got <= 0) break;
  }
}

// A reply leaves in two writes, head then body. Under Nagle's rule the body would wait for the
// peer to acknowledge the head, which a peer that delays its acknowledgements does only after
// about 40 ms: every request on a persistent connection would take that long.
void sendWithoutDelay(int sock) {
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void clearKernelTimeouts(int sock) {
  struct timeval none = {};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

}  // namespace

class HttpService::Server final : public httplib::Server {
 public:
  Server(HttpService::Handler handler, HttpLimits limits)
      : handler_(std::move(handler)), limits_(limits) {
    svr_sock_ = INVALID_SOCKET;
    set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count());
    set_keep_alive_max_count(kRequestsPerConnection);
    // Replies the library makes itself (a malformed request line, a bad Range) carry the
    // common headers too.
    httplib::Headers common;
    for (const auto& [name, value] : commonHeaders()) common.emplace(name, value);
    set_default_headers(common);
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
      return HandlerResponse::Handled;
    });
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
      tidyHeaders(response);
    });
  }

  // The listener and every accepted connection are ours, not the library's, so that no
  // program the launcher starts inherits one (the library leaves them open across exec).
  // No SO_REUSEADDR or SO_REUSEPORT: no other program may bind a second listener to our port.
  // The queue is as long as the system allows: connections beyond a short one that arrive at
  // once (a page opening several, or another local program flooding the port) would be
  // dropped and retried only a second or more later, the page's own among them.
  Result<int> listenLoopback() {
    int listener = openPrivateSocket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return systemError("listen tcp", "127.0.0.1:0", errno);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
      int error = errno;
      ::close(listener);
      return systemError("listen tcp", "127.0.0.1:0", error);
    }
    svr_sock_ = listener;
    return static_cast<int>(ntohs(address.sin_port));
  }

  Error acceptUntilHalted() {
    TaskPerConnection tasks;
    Error failed;
    for (;;) {
      socket_t listener = svr_sock_;
      if (listener == INVALID_SOCKET) break;
      int sock = acceptPrivateConnection(listener);
      if (sock >= 0) {
        tasks.start([this, sock] { process_and_close_socket(sock); });
        continue;
      }
      int error = errno;
      if (stopping()) break;
      if (acceptCanGoOn(error)) {
        if (error != EINTR && error != ECONNABORTED && error != EPROTO) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      failed = systemError("accept tcp", "127.0.0.1", error);
      halt();
      break;
    }
    tasks.waitForAll();
    return failed;
  }

  void halt() {
    socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
    }
  }

 private:
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

  bool process_and_close_socket(socket_t sock) override {
    clearKernelTimeouts(sock);
    sendWithoutDelay(sock);
    ConnectionStream stream(sock, limits_.headBytes);
    bool ok = true;
    bool unread = false;
    for (size_t served = 0; served < kRequestsPerConnection && !stopping(); ++served) {
      // The first request's head is timed from the accept; later ones wait for their first
      // byte as long as the idle limit allows.
      if (served > 0 && !stream.waitForRequest(limits_.idle, [this] { return stopping(); })) {
        break;
      }
      stream.beginHead(Clock::now() + limits_.headerRead);
      stream.readRequestLine();
      bool peerCloses = false;
      currentStream = &stream;
      ok = process_request(stream, served + 1 == kRequestsPerConnection, peerCloses, nullptr);
      currentStream = nullptr;
      // A head that never reached the handler (malformed, too large, too slow) leaves no
      // telling where a next request would begin.
      if (!ok || peerCloses || stream.inHead() || stream.mustClose()) {
        unread = stream.inHead() || stream.mustClose();
        break;
      }
    }
    if (unread) drainBeforeClose(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    ConnectionStream* stream = currentStream;
    std::string method = stream && !stream->method().empty() ? stream->method() : request.method;
    RequestHead head = parseRequestHead(method, request.target, stream ? stream->endHead() : "");
    // The body is never read, so nothing after it on this connection can be trusted.
    if (head.hasBody && stream) stream->closeAfterReply();
    // Every reply is whole; the library would otherwise cut it to a requested Range. The
    // request object is the library's own non-const one, handed to us as const.
    const_cast<httplib::Request&>(request).ranges.clear();
    ControlReply reply = handler_(head.request);
    response.status = reply.status;
    response.headers.clear();
    for (auto& [name, value] : reply.headers) response.headers.emplace(name, value);
    response.body = std::move(reply.body);
    if (head.hasBody) response.set_header("Connection", "close");
  }

  // The library adds Content-Length to every empty reply and Keep-Alive to every reply that
  // does not close on its own; neither belongs on a 204 or on a reply that closes.
  static void tidyHeaders(httplib::Response& response) {
    if (response.status == 204) response.headers.erase("Content-Length");
    if (response.get_header_value("Connection") == "close") response.headers.erase("Keep-Alive");
  }

  HttpService::Handler handler_;
  HttpLimits limits_;
};

HttpService::HttpService(Handler handler, HttpLimits limits)
    : server_(std::make_unique<Server>(std::move(handler), limits)) {}

HttpService::~HttpService() = default;

Result<int> HttpService::listenLoopback() { return server_->listenLoopback(); }

Error HttpService::serve() { return server_->acceptUntilHalted(); }

void HttpService::stop() { server_->halt(); }

}  // namespace talmor
