// Feeds raw bytes, one connection's worth of requests, through the loopback service's own
// request loop (head reading, keep-alive, reply writing) into the control server's handler, in
// a personal and in a non-personal build. (control_request covers the head reader and the
// reply texts with a plain request line; this one covers what the loop makes of hostile bytes:
// keep-alive, bodies, bare line feeds, ranges, malformed and overlong lines.) The actions
// behind the routes are stand-ins that count their calls. Every reply must carry the common
// headers first and one of the known statuses; a request with the wrong host or outside the
// secret path gets 404; no action may run for a request that is not a POST from the page's
// origin with the marker header; and whatever the loop writes starts with a status line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "control/control_server.h"
#include "control/http_connection.h"
#include "core/settings.h"

namespace {

using talmor::ControlReply;
using talmor::ControlRequest;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr char kAddress[] = "127.0.0.1:8080";
constexpr char kPrefix[] = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

// The connection's bytes: what the client sent, and what the server wrote back.
class MemoryStream final : public talmor::ConnectionStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  ssize_t read(char* into, size_t size, Clock::time_point) override {
    const size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(into, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  bool write(std::string_view bytes) override {
    // Whatever the loop answers, also on its own, is a whole reply: a status line first.
    require(bytes.substr(0, 9) == "HTTP/1.1 " && bytes.find("\r\n\r\n") != std::string_view::npos);
    output_.append(bytes);
    return true;
  }
  bool waitForRequest(std::chrono::milliseconds) override { return offset_ < input_.size(); }

 private:
  std::string_view input_;
  size_t offset_ = 0;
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

ControlReply answerChecked(const ControlRequest& request) {
  const int before = actionsRun.load();
  ControlReply reply = controlServer().handle(request);
  checkReply(request, reply, before);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* personal : {"yes", ""}) {
    talmor::Settings build;
    build.personal = personal;
    build.syncBases = "https://127.0.0.1:1/client/";
    talmor::ScopedSettings scoped(build);
    MemoryStream stream(input);
    talmor::HttpLimits limits;
    talmor::serveConnection(stream, answerChecked, limits, [] { return false; });
  }
  return 0;
}
