#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/process.h"
#include "release/release_record.h"
#include "sync/sync_client.h"
#include "update/self_update.h"

namespace talmor {

/// What the handler needs to know of one HTTP request, taken from its head as it arrived.
struct ControlRequest {
  std::string method;
  std::string path;    // the target before any "?", percent-decoded; "" when it cannot be decoded
  std::string host;    // the Host header; "" when missing or given more than once
  std::string origin;  // the first Origin value
  std::string marker;  // the first X-Talmor value
};

/// The reply to send: status, headers in order, and the body bytes.
struct ControlReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of header `name` (exact spelling), or "" when it is not set.
  std::string header(const std::string& name) const;
};

/// The three headers every reply carries, set before anything else.
const std::vector<std::pair<std::string, std::string>>& commonHeaders();

/// The values made once at interface start and kept for the life of the process.
struct ControlContext {
  std::string address;      // "127.0.0.1:<port>": the only accepted Host
  std::string prefix;       // "/" + 48 lowercase hexadecimal digits + "/"
  std::string origin;       // "http://" + address: the only accepted Origin
  std::string gameFolder;   // personal builds: the game folder; otherwise ""
  std::string cacheFolder;  // the user's cache folder
};

/// Everything the routes call outside this module. The defaults are the launcher's own
/// operations; tests replace single members.
struct ControlActions {
  std::function<SelfUpdateResult()> selfUpdate;
  /// The relaunch after an update, the window closed for it (closeWindowForRelaunch); returns
  /// only when there is no bundle to relaunch.
  std::function<Error()> restartSelf;
  std::function<Result<std::string>()> serverStatus;
  std::function<SyncResult(const std::string& root, const Reporter& report)> syncClient;
  std::function<Result<Command>(const std::string& root)> localClient;
  std::function<Error(const Command& command)> runAndWait;
  std::function<Result<Release>()> latest;
  std::function<Error(const std::string& dir, const Release& release, bool play)> install;
  /// Called once, when a personal build has served its page for the first time: the launcher
  /// has come up, so what an update left behind may go (cleanupUpdate).
  std::function<void()> pageServed;
  /// Ends the launcher; called by the delayed exit task.
  std::function<void(int status)> endProcess;
  /// How long the delayed exit and the delayed relaunch wait before they act.
  std::chrono::milliseconds delay{1000};

  ControlActions();
};

/// The request handler behind the loopback listener. Requests may arrive from many tasks at
/// once; the actions that change state share one operation lock, which is only ever tried.
class ControlServer {
 public:
  explicit ControlServer(ControlContext context, ControlActions actions = {});

  /// Answers one request. Never fails: every failure becomes a reply. A request that takes the
  /// operation lock holds it until its reply has been made, and releases it before returning,
  /// so the page can start the next action as soon as it has the answer.
  ControlReply handle(const ControlRequest& request);

  const ControlContext& context() const { return context_; }

 private:
  ControlReply handleGuarded(const std::string& route);
  ControlReply handlePersonal(const std::string& route);
  ControlReply handleRelease(const std::string& route);
  ControlReply update();
  ControlReply localCheck(const std::string& route, const std::string& prefix);
  ControlReply play(const Command& client, const std::string& prefix);
  void startDelayedExit();
  void startDelayedRelaunch();

  ControlContext context_;
  ControlActions actions_;
  std::mutex operationLock_;
  std::once_flag pageServed_;
};

}  // namespace talmor
