// Feeds arbitrary request heads to the control server's head reader and handler, with every
// action replaced by a fixed answer, and checks the rules no request may break: the common
// headers come first, nothing past the host and path tests without the right Host and secret
// path, no action without the page's POST, Origin and marker, and no reply body that is not
// one of the server's own texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "control/control_server.h"
#include "control/request_head.h"
#include "core/settings.h"

namespace {

using namespace talmor;

const std::string kAddress = "127.0.0.1:4242";
const std::string kOrigin = "http://127.0.0.1:4242";
const std::string kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

void require(bool condition) {
  if (!condition) std::abort();
}

ControlActions fixedActions() {
  ControlActions actions;
  actions.selfUpdate = [] { return SelfUpdateResult{false, Error()}; };
  actions.restartSelf = [] { return Error("no bundle"); };
  actions.serverStatus = []() -> Result<std::string> { return std::string("онлайн"); };
  actions.syncClient = [](const std::string&, const Reporter&) { return SyncResult{1, Error()}; };
  actions.localClient = [](const std::string&) -> Result<Command> { return Error("нет клиента"); };
  actions.runAndWait = [](const Command&) { return Error(); };
  actions.latest = []() -> Result<Release> { return Release{1, "", "", "новости"}; };
  actions.install = [](const std::string&, const Release&, bool) { return Error(); };
  actions.endProcess = [](int) {};
  actions.delay = std::chrono::milliseconds(0);
  return actions;
}

// The request line's method and target, split the way the HTTP parser in front splits it.
void requestLine(std::string_view head, std::string& method, std::string& target) {
  std::string_view line = head.substr(0, head.find('\n'));
  size_t space = line.find(' ');
  method = std::string(line.substr(0, space));
  if (space == std::string_view::npos) return;
  line.remove_prefix(space + 1);
  target = std::string(line.substr(0, line.find(' ')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Settings build = builtInSettings();
  build.personal = (data[0] & 1) ? "yes" : "no";
  build.syncBases = (data[0] & 2) ? "https://127.0.0.1:1/client/" : "";
  ScopedSettings active(build);
  std::string_view head(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string method, target;
  requestLine(head, method, target);

  RequestHead parsed = parseRequestHead(method, target, head);
  static ControlServer server({kAddress, kPrefix, kOrigin, "/game", "/cache"}, fixedActions());
  ControlReply reply = server.handle(parsed.request);

  const ControlRequest& request = parsed.request;
  require(reply.headers.size() >= commonHeaders().size());
  require(std::equal(commonHeaders().begin(), commonHeaders().end(), reply.headers.begin()));
  bool inside = request.host == kAddress && request.path.compare(0, kPrefix.size(), kPrefix) == 0;
  require(inside || reply.status == 404);
  std::string route = inside ? request.path.substr(kPrefix.size()) : "";
  bool open = inside && (route.empty() || route == "icon" || route == "art");
  bool guarded = request.method == "POST" && request.origin == kOrigin && request.marker == "1";
  require(!inside || open || guarded || reply.status == 403);
  if (!open && reply.status == 200 && route != "progress") {
    static const std::set<std::string> texts = {
        "Закрыто", "нет клиента", "онлайн · нет клиента", "Файлы проверены. Обновлено: 1",
        "Игра закрыта", "Версия 1 · новости", "Проверка завершена"};
    require(texts.count(reply.body) == 1);
  }
  return 0;
}
