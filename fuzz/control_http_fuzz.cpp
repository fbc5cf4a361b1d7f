// Feeds raw bytes, one connection's worth of requests, through cpp-httplib's own request
// parsing and reply writing into the control server's handler, the way the loopback service
// joins them, in a personal and in a non-personal build. (control_request covers the head
// reader and the reply texts with a plain request line; this one covers what the HTTP library
// makes of hostile bytes: keep-alive, bodies, bare line feeds, ranges, malformed lines.) The
// actions behind the routes are stand-ins that count their calls. Every reply must carry the
// common headers first and one of the known statuses; a request with the wrong host or outside
// the secret path gets 404; no action may run for a request that is not a POST from the page's
// origin with the marker header; and whatever the library writes starts with a status line.
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "control/control_server.h"
#include "control/http_service.h"
#include "control/request_head.h"
#include "core/settings.h"

namespace {

using talmor::ControlReply;
using talmor::ControlRequest;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr char kAddress[] = "127.0.0.1:8080";
constexpr char kPrefix[] = "/0123456789abcdef0123456789abcdef0123456789abcdef/";
constexpr size_t kRequestsPerConnection = 8;

// The connection's bytes: what the client sent, and what the server wrote back. While a head
// is read, every byte handed out is kept, as the loopback service keeps it.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  // As the loopback service does: a method the library does not know reaches it as GET, and
  // the handler gets the method that was sent.
  void beginHead() {
    inHead_ = true;
    head_.clear();
    method_ = talmor::requestLineMethod(std::string_view(input_).substr(offset_)).value_or("");
    input_ = input_.substr(0, offset_) + talmor::libraryRequestLine(input_.substr(offset_));
  }
  const std::string& method() const { return method_; }
  std::string endHead() {
    inHead_ = false;
    return std::move(head_);
  }
  bool inHead() const { return inHead_; }
  bool drained() const { return offset_ == input_.size(); }
  const std::string& output() const { return output_; }

  bool is_readable() const override { return offset_ < input_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - offset_);
    if (inHead_) {
      if (head_.size() + n > talmor::HttpLimits{}.headBytes) return -1;
      head_.append(input_.data() + offset_, n);
    }
    std::memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string input_;
  size_t offset_ = 0;
  std::string method_;
  bool inHead_ = false;
  std::string head_;
  std::string output_;
};

std::atomic<int> actionsRun{0};

talmor::ControlActions standInActions() {
  talmor::ControlActions actions;
  auto count = [] { actionsRun.fetch_add(1); };
  actions.selfUpdate = [count] {
    count();
    return talmor::SelfUpdateResult{true, talmor::Error::none()};
  };
  actions.restartSelf = [] { return talmor::Error("no bundle"); };
  actions.serverStatus = [count]() -> talmor::Result<std::string> {
    count();
    return std::string("Сервер работает, каналов: 2");
  };
  actions.syncClient = [count](const std::string&, const talmor::Reporter&) {
    count();
    return talmor::SyncResult{0, talmor::Error("Сервер обновлений недоступен")};
  };
  actions.localClient = [count](const std::string&) -> talmor::Result<talmor::Command> {
    count();
    return talmor::Command{"/bin/true", {"true"}, "", false};
  };
  actions.runAndWait = [count](const talmor::Command&) {
    count();
    return talmor::Error::none();
  };
  actions.latest = [count]() -> talmor::Result<talmor::Release> {
    count();
    return talmor::Release{3, std::string(64, 'a'), "bin/Game.exe", "Новости"};
  };
  actions.install = [count](const std::string&, const talmor::Release&, bool) {
    count();
    return talmor::Error::none();
  };
  actions.endProcess = [](int) {};
  actions.delay = std::chrono::milliseconds(0);
  return actions;
}

talmor::ControlServer& controlServer() {
  static talmor::ControlServer server(
      talmor::ControlContext{kAddress, kPrefix, std::string("http://") + kAddress,
                             "/home/player/Library/Application Support/Talmor",
                             "/home/player/Library/Caches"},
      standInActions());
  return server;
}

bool guardedRequest(const ControlRequest& request) {
  return request.method == "POST" && request.origin == std::string("http://") + kAddress &&
         request.marker == "1";
}

void checkReply(const ControlRequest& request, const ControlReply& reply, int actionsBefore) {
  const auto& common = talmor::commonHeaders();
  require(reply.headers.size() >= common.size());
  for (size_t i = 0; i < common.size(); ++i) require(reply.headers[i] == common[i]);
  static const std::set<int> kStatuses = {200, 202, 204, 403, 404, 409, 500, 503};
  require(kStatuses.count(reply.status) == 1);
  if (reply.status >= 400) require(!reply.body.empty() && reply.body.back() == '\n');
  const std::string_view path(request.path);
  if (request.host != kAddress || path.substr(0, sizeof kPrefix - 1) != kPrefix) {
    require(reply.status == 404 && reply.body == "404 page not found\n");
  }
  if (!guardedRequest(request)) require(actionsRun.load() == actionsBefore);
}

// The library's request parsing and reply writing, with our handler in front of its routing.
class FuzzServer final : public httplib::Server {
 public:
  FuzzServer() {
    httplib::Headers common;
    for (const auto& [name, value] : talmor::commonHeaders()) common.emplace(name, value);
    set_default_headers(common);
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      const std::string method = stream_->method().empty() ? request.method : stream_->method();
      talmor::RequestHead head =
          talmor::parseRequestHead(method, request.target, stream_->endHead());
      const int before = actionsRun.load();
      ControlReply reply = controlServer().handle(head.request);
      checkReply(head.request, reply, before);
      response.status = reply.status;
      response.headers.clear();
      for (auto& [name, value] : reply.headers) response.headers.emplace(name, value);
      response.body = std::move(reply.body);
      hasBody_ = head.hasBody;
      return HandlerResponse::Handled;
    });
  }

  void serveConnection(MemoryStream& stream) {
    stream_ = &stream;
    for (size_t served = 0; served < kRequestsPerConnection && !stream.drained(); ++served) {
      stream.beginHead();
      hasBody_ = false;
      bool closed = false;
      const size_t written = stream.output().size();
      const bool ok =
          process_request(stream, served + 1 == kRequestsPerConnection, closed, nullptr);
      // Whatever the library answered, also on its own, is a whole HTTP/1.1 status line.
      if (stream.output().size() > written) {
        require(stream.output().compare(written, 9, "HTTP/1.1 ") == 0);
      }
      if (!ok || closed || stream.inHead() || hasBody_) break;
    }
  }

 private:
  MemoryStream* stream_ = nullptr;
  bool hasBody_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* personal : {"yes", ""}) {
    talmor::Settings build;
    build.personal = personal;
    build.syncBases = "https://127.0.0.1:1/client/";
    talmor::ScopedSettings scoped(build);
    static FuzzServer server;
    MemoryStream stream(input);
    server.serveConnection(stream);
  }
  return 0;
}
