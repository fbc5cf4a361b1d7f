#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "control/control_server.h"
#include "control/http_connection.h"
#include "core/error.h"

namespace talmor {

/// HTTP/1.1 on a loopback listener. Every connection is served by a task of its own, so a
/// request may take hours (a game run) while others are answered. Reading a body and writing a
/// reply have no time limit. Requests that announce a body are answered without reading it,
/// and their connection is closed after the reply.
class HttpService {
 public:
  using Handler = HttpHandler;

  explicit HttpService(Handler handler, HttpLimits limits = {});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Opens the listener on 127.0.0.1 at a port the system chooses. The port on success; the
  /// system's error otherwise.
  Result<int> listenLoopback();

  /// Accepts and serves connections until stop(). The error when accepting fails; none after
  /// stop(). Returns only once every connection has been served to its end.
  Error serve();

  /// Closes the listener; may be called from any task, also before serve() has started.
  void stop();

 private:
  class Server;
  std::unique_ptr<Server> server_;
};

}  // namespace talmor
