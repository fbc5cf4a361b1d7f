/*
 * Ties the listener, the socket stream and the request loop together: each accepted socket runs
 * through the loop, and closing the listener also tells running loops to take no further request.
 */
#include "control/http_service.h"

#include "control/loopback_listener.h"
#include "control/socket_stream.h"

namespace talmor {

class HttpService::Server {
 public:
  Server(HttpService::Handler handler, HttpLimits limits)
      : handler_(std::move(handler)), limits_(limits) {}

  LoopbackListener listener;

  void serveConnection(int sock) {
    auto stopping = [this] { return listener.closed(); };
    SocketStream stream(sock, stopping);
    // Closing a TCP socket with unread input can reset the connection and lose the reply just
    // sent.
    if (talmor::serveConnection(stream, handler_, limits_, stopping) == ConnectionEnd::kUnread) {
      stream.drainBeforeClose();
    }
  }

 private:
  HttpService::Handler handler_;
  HttpLimits limits_;
};

HttpService::HttpService(Handler handler, HttpLimits limits)
    : server_(std::make_unique<Server>(std::move(handler), limits)) {}

// Defined here because unique_ptr needs the complete Server to delete it.
HttpService::~HttpService() = default;

Result<int> HttpService::listenLoopback() { return server_->listener.open(); }

Error HttpService::serve() {
  return server_->listener.acceptEach([this](int sock) { server_->serveConnection(sock); });
}

void HttpService::stop() { server_->listener.close(); }

}  // namespace talmor
