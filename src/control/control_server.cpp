/*
 * Turns one request into one reply through a row of gates: host and secret path prefix first, then
 * the page and its images, then the POST, origin and marker test, and last the operation lock.
 * Ping and progress are answered before the lock, so they keep working while a game run holds it.
 * What passes the lock goes to the personal or the release routes, which do their work through the
 * replaceable ControlActions. Exit and relaunch wait in tasks of their own, so that the reply can
 * leave first.
 */
#include "control/control_server.h"

#include <openssl/crypto.h>

#include <thread>

#include "client/local_client.h"
#include "client/server_status.h"
#include "control/detached_task.h"
#include "control/page_assets.h"
#include "control/window_state.h"
#include "core/file_system.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "release/release_install.h"
#include "sync/progress_state.h"
#include "update/bundle_replacement.h"

namespace talmor {
namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

// Copies the shared header list, so what a reply appends stays its own.
ControlReply startReply() {
  ControlReply reply;
  reply.headers = commonHeaders();
  return reply;
}

ControlReply contentReply(const std::string& contentType, std::string_view body) {
  ControlReply reply = startReply();
  reply.headers.emplace_back("Content-Type", contentType);
  // The explicit length keeps zero bytes, which image data may hold.
  reply.body.assign(body.data(), body.size());
  return reply;
}

ControlReply textReply(const std::string& text, int status = 200) {
  ControlReply reply = contentReply(kPlainText, text);
  reply.status = status;
  return reply;
}

ControlReply errorReply(int status, const std::string& message) {
  ControlReply reply = startReply();
  reply.status = status;
  reply.headers.emplace_back("Content-Type", kPlainText);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body = message + "\n";
  return reply;
}

ControlReply emptyReply() {
  ControlReply reply = startReply();
  reply.status = 204;
  return reply;
}

// The page reads its mode from the footer: personal builds hide it.
std::string pageForBuild() {
  std::string page(pageHtml());
  if (settings().isPersonal()) {
    static const std::string kFooter = "<footer>";
    size_t at = page.find(kFooter);
    // Only the first exact "<footer>" is replaced; a page without one goes out unchanged.
    if (at != std::string::npos) page.replace(at, kFooter.size(), "<footer hidden>");
  }
  return page;
}

// Compared in constant time, so that how long a refusal takes tells nothing about how much of
// the secret was right.
bool startsWithSecret(const std::string& path, const std::string& prefix) {
  // The length test must come first: the comparison reads prefix.size() bytes from both strings
  // and would run past the end of a shorter path.
  return path.size() >= prefix.size() &&
         CRYPTO_memcmp(path.data(), prefix.data(), prefix.size()) == 0;
}

// All three must match exactly. A browser names the calling page's own origin in a POST, and a
// plain form cannot add the marker header, so pages of other sites do not pass.
bool guarded(const ControlRequest& request, const ControlContext& context) {
  return request.method == "POST" && request.origin == context.origin && request.marker == "1";
}

// Clears the phase on every way out of a game run.
class PhaseGuard {
 public:
  explicit PhaseGuard(const std::string& phase) { progressState().setPhase(phase); }
  ~PhaseGuard() { progressState().setPhase(""); }
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
};

}  // namespace

// Returns the first match when a name was added twice.
std::string ControlReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

const std::vector<std::pair<std::string, std::string>>& commonHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "frame-ancestors 'none'; base-uri 'none'"},
  };
  return headers;
}

// The talmor:: qualifiers are needed: inside this constructor the bare names mean the members
// being initialised.
ControlActions::ControlActions()
    : selfUpdate(talmor::selfUpdate),
      restartSelf([] { return talmor::restartSelf(closeWindowForRelaunch); }),
      serverStatus(talmor::serverStatus),
      syncClient(talmor::syncClient),
      localClient(talmor::localClient),
      runAndWait(talmor::runAndWait),
      latest(talmor::latest),
      install(talmor::install),
      pageServed(talmor::cleanupUpdate),
      endProcess(talmor::endProcess) {}

ControlServer::ControlServer(ControlContext context, ControlActions actions)
    : context_(std::move(context)), actions_(std::move(actions)) {}

ControlReply ControlServer::handle(const ControlRequest& request) {
  // A wrong host and a wrong prefix get the same 404, so the reply does not tell which of them
  // failed.
  if (request.host != context_.address) return errorReply(404, "404 page not found");
  const std::string& prefix = context_.prefix;
  if (!startsWithSecret(request.path, prefix)) return errorReply(404, "404 page not found");
  // With a prefix of 50 characters, a path of 54 ending in "ping" leaves "ping", and the bare
  // prefix leaves "", which is the page.
  std::string route = request.path.substr(prefix.size());
  // Feeds the idle watchdog. It stands after the secret test and before the guard, so a request
  // denied with 403 still counts as activity while one without the secret does not.
  windowState().lastActivity.store(awakeSinceStart());

  if (route.empty()) {
    // Only a launcher that got this far has shown that it works; until then the bundle it
    // replaced stays beside it as the way back.
    if (settings().isPersonal() && actions_.pageServed) {
      // Page requests arriving together wait here until the one call has finished; later ones pass
      // straight through.
      std::call_once(pageServed_, actions_.pageServed);
    }
    return contentReply("text/html; charset=utf-8", pageForBuild());
  }
  if (route == "icon") return contentReply("image/png", iconPng());
  if (route == "art") return contentReply("image/webp", artWebp());

  // The page and its images stay above this test because ordinary browser loads are GET requests
  // without the marker.
  if (!guarded(request, context_)) return errorReply(403, "Denied");
  if (route == "ping") return emptyReply();
  if (route == "progress") {
    ProgressText progress = progressState().progressText();
    JsonWriter json;
    json.beginObject()
        .key("dir")
        .string(context_.gameFolder)
        .key("pct")
        .integer(progress.percent)
        .key("text")
        .string(progress.text)
        .endObject();
    return contentReply("application/json", json.take() + "\n");
  }

  // Waiting for the lock could hold this request until a game ends, so a second operation is
  // refused at once. That includes "exit", which is routed only after the lock is taken.
  std::unique_lock<std::mutex> operation(operationLock_, std::try_to_lock);
  if (!operation.owns_lock()) return errorReply(409, "Операция уже выполняется");
  return handleGuarded(route);
}

ControlReply ControlServer::handleGuarded(const std::string& route) {
  if (route == "exit") {
    startDelayedExit();
    return textReply("Закрыто");
  }
  return settings().isPersonal() ? handlePersonal(route) : handleRelease(route);
}

ControlReply ControlServer::handlePersonal(const std::string& route) {
  if (route == "update") return update();
  if (route == "status") {
    Result<std::string> status = actions_.serverStatus();
    if (!status.ok()) return errorReply(503, status.error().text());
    // With the route "status" localCheck only looks for the client and never starts it. A missing
    // client still gives status 200, with its error text after the separator.
    ControlReply reply = localCheck(route, "");
    reply.body = status.value() + " · " + reply.body;
    return reply;
  }
  // Without sync bases nothing is fetched: "repair" and "play" then work with the local files as
  // they are.
  bool mirrors = !settings().syncBases.empty();
  auto quiet = [](const std::string&) {};
  if (route == "repair") {
    if (!mirrors) return localCheck(route, "");
    SyncResult pass = actions_.syncClient(context_.gameFolder, quiet);
    if (pass.error.failed()) {
      return errorReply(503, "Обновление не завершено: " + pass.error.text());
    }
    return textReply("Файлы проверены. Обновлено: " + std::to_string(pass.count));
  }
  if (route == "play") {
    std::string prefix;
    if (mirrors) {
      // A failed pass does not stop the play; the player learns of it with the final answer.
      SyncResult pass = actions_.syncClient(context_.gameFolder, quiet);
      if (pass.error.failed()) prefix = "Обновление не удалось (" + pass.error.text() + "). ";
    }
    return localCheck(route, prefix);
  }
  return localCheck(route, "");
}

ControlReply ControlServer::update() {
  SelfUpdateResult result = actions_.selfUpdate();
  // Cleared before the relaunch is scheduled, so that the message a failed relaunch sets is not
  // wiped. A failed update and one with nothing new both end in the empty 204.
  progressState().setPhase("");
  if (result.error.ok() && result.updated) {
    startDelayedRelaunch();
    return textReply("Лаунчер обновлён, перезапуск…", 202);
  }
  return emptyReply();
}

// A missing client is an answer for the player, not an HTTP failure, so it goes out as 200. The
// prefix carries the note of a failed sync pass and is "" otherwise.
ControlReply ControlServer::localCheck(const std::string& route, const std::string& prefix) {
  Result<Command> client = actions_.localClient(context_.gameFolder);
  if (!client.ok()) return textReply(prefix + client.error().text());
  if (route != "play") return textReply("Локальный клиент найден. Играть →");
  return play(client.value(), prefix);
}

ControlReply ControlServer::play(const Command& client, const std::string& prefix) {
  Error run;
  {
    PhaseGuard phase("Игра запущена");
    run = actions_.runAndWait(client);
  }
  if (run.failed()) return errorReply(500, "Ошибка запуска DaZedi: " + run.text());
  return textReply(prefix + "Игра закрыта");
}

// The release record is fetched anew for each route that gets here, so without it even "repair"
// ends in 503. "repair" and "play" share one install call and differ only in its last argument.
ControlReply ControlServer::handleRelease(const std::string& route) {
  Result<Release> release = actions_.latest();
  if (!release.ok()) return errorReply(503, release.error().text());
  const Release& record = release.value();
  if (route == "status") {
    return textReply("Версия " + std::to_string(record.Version) + " · " + record.News);
  }
  if (route == "repair" || route == "play") {
    Error installed =
        actions_.install(joinPath(context_.cacheFolder, "Talmor"), record, route == "play");
    if (installed.failed()) return errorReply(503, installed.text());
  }
  return textReply("Проверка завершена");
}

// Without a task of its own the delayed action runs in the request's task: it still happens,
// only the reply may not reach the page first.
void ControlServer::startDelayedExit() {
  // Captures copies of the delay and the function rather than this, so the task does not depend on
  // the server still existing.
  auto exitSoon = [delay = actions_.delay, end = actions_.endProcess] {
    std::this_thread::sleep_for(delay);
    closeWindow();
    end(0);
  };
  // startTask receives a copy, so the callable is still whole for the direct call when no thread
  // could start.
  if (!startTask(exitSoon)) exitSoon();
}

void ControlServer::startDelayedRelaunch() {
  auto relaunchSoon = [delay = actions_.delay, restart = actions_.restartSelf] {
    std::this_thread::sleep_for(delay);
    // Coming back from this call means that no relaunch took place, so the launcher runs on and
    // leaves a message in the phase.
    Error failure = restart();
    if (failure.failed()) progressState().setPhase("Лаунчер обновится при следующем запуске");
  };
  if (!startTask(relaunchSoon)) relaunchSoon();
}

}  // namespace talmor
