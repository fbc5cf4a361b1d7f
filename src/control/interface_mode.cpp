/*
 * Brings up the launcher's page and serves it until serving stops or a step fails. Each step
 * supplies data to the next: the listener's port gives the origin, the origin and a random prefix
 * go into the context, and the handler made from that context must exist before serve() can pass
 * it a request. Cleanup of old files runs beside this on tasks nobody waits for.
 */
#include "control/interface_mode.h"

#include <cstdio>
#include <memory>

#include "client/game_root.h"
#include "control/browser_window.h"
#include "control/control_server.h"
#include "control/detached_task.h"
#include "control/http_service.h"
#include "control/leftover_cleanup.h"
#include "core/secure_random.h"
#include "core/settings.h"
#include "platform/own_location.h"
#include "platform/platform.h"
#include "update/moved_copy.h"

namespace talmor {
namespace {

constexpr size_t kSecretBytes = 24;

std::string lowerHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // Unsigned, so that a byte from 0x80 up cannot give a negative index; 0xa7 becomes "a7", high
  // half first.
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

void startMovedCopyRemoval() {
  const std::string& moved = runState().movedPath;
  if (moved.empty()) return;
  Result<std::string> own = selfPath();
  if (!own.ok()) return;
  // Both paths are captured by value because the task may outlive this function.
  startTask([moved, own = own.value()] { removeMovedOriginal(moved, own); });
}

// The handler and the service in front of it. The handler is made once the port is known;
// nothing is served before that.
struct RunningInterface {
  std::unique_ptr<ControlServer> server;
  // The lambda holds this object's address and reads `server` at each call, so the object must
  // stay where it is and `server` must be set before serve().
  HttpService service{[this](const ControlRequest& request) { return server->handle(request); }};
};

}  // namespace

Error runInterface() {
  Result<std::string> cache = platform().cacheFolder();
  if (!cache.ok()) return cache.error();

  ControlContext context;
  context.cacheFolder = cache.value();
  startLeftoverCleanup(context.cacheFolder);
  if (settings().isPersonal()) {
    startMovedCopyRemoval();
    Result<std::string> root = gameRoot();
    if (!root.ok()) return root.error();
    context.gameFolder = root.value();
  }

  // Lives as long as the process: request tasks may use it until the very end.
  auto* running = new RunningInterface;
  Result<int> port = running->service.listenLoopback();
  if (!port.ok()) return port.error();
  context.address = "127.0.0.1:" + std::to_string(port.value());
  context.origin = "http://" + context.address;

  Result<std::string> secret = secureRandomBytes(kSecretBytes);
  if (!secret.ok()) return secret.error();
  // 24 random bytes make 48 digits, so the prefix is 50 characters long with its two slashes.
  context.prefix = "/" + lowerHex(secret.value()) + "/";
  running->server = std::make_unique<ControlServer>(context);

  std::string url = context.origin + context.prefix;
  std::fputs((url + "\n").c_str(), stdout);
  // A piped stdout is buffered, and serve() below keeps running, so without the flush a reader
  // might not get the URL.
  std::fflush(stdout);

  Error opened = openBrowser(url);
  if (opened.failed()) return opened;
  Error served = running->service.serve();
  if (served.failed()) return served;
  // Even an end of serving without an error is reported as a failure.
  return Error("Сервер страницы лаунчера остановился");
}

}  // namespace talmor
