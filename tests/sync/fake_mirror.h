#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "support/https_server.h"
#include "support/tls_fixture.h"
#include "sync/mirror_request.h"

namespace talmor::test {

/// An in-process HTTPS mirror under /client/ for fault cases: every path answers what a test
/// put there (404 otherwise), and the mirror remembers what it was asked and over how many
/// connections.
class FakeMirror {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeMirror() {
    server_.server().set_keep_alive_max_count(100000);
    server_.server().set_tcp_nodelay(true);
    // A pooled connection holds a server thread until this runs out, also when the server stops.
    server_.server().set_keep_alive_timeout(1);
    server_.server().Get("/client/(.*)", [this](const httplib::Request& request,
                                                 httplib::Response& reply) {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string path = request.matches[1];
        ++hits_[path];
        ports_.insert(request.remote_port);
        authorizations_.push_back(request.get_header_value("Authorization"));
        auto found = handlers_.find(path);
        if (found != handlers_.end()) handler = found->second;
      }
      if (handler) {
        handler(request, reply);
      } else {
        reply.status = 404;
      }
    });
    server_.start();
  }

  // The server's tasks end before what they record goes.
  ~FakeMirror() { server_.stop(); }
  FakeMirror(const FakeMirror&) = delete;
  FakeMirror& operator=(const FakeMirror&) = delete;

  /// The mirror base, ending in "/client/".
  std::string base() const { return server_.url("/client/"); }
  int port() const { return server_.port(); }

  void handle(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void reply(const std::string& path, int status, const std::string& body = "") {
    handle(path, [status, body](const httplib::Request&, httplib::Response& reply) {
      // A 200 is left to the server, which answers a range request with its 206, as a static
      // server does.
      if (status != 200) reply.status = status;
      reply.set_content(body, "application/octet-stream");
    });
  }

  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }
  int totalHits() {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : hits_) total += count;
    return total;
  }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.size();
  }
  /// The Authorization header of every request, in order ("" where none was sent).
  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizations_;
  }

 private:
  TestHttpsServer server_;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::set<int> ports_;
  std::vector<std::string> authorizations_;
};

/// Holds replies back (a handler waits in it) until the test opens it; a test opens it before
/// the mirror stops.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

/// A manifest of `files` (path, content) as the mirror serves it.
inline std::string manifestFor(const std::vector<std::pair<std::string, std::string>>& files) {
  JsonWriter json;
  json.beginObject().key("files").beginArray();
  for (const auto& [path, content] : files) {
    json.beginObject()
        .key("p")
        .string(path)
        .key("s")
        .integer(static_cast<int64_t>(content.size()))
        .key("h")
        .string(sha256Hex(content))
        .endObject();
  }
  return json.endArray().endObject().take();
}

/// Settings that trust the test authority and use `bases` as the mirror list; the mirror
/// rotation starts again at the first mirror.
inline Settings mirrorSettings(const std::string& bases, const std::string& syncAuth = "") {
  lastGoodMirror.store(0);
  Settings chosen;
  chosen.syncBases = bases;
  chosen.syncAuth = syncAuth;
  chosen.manifestName = "manifest-macos.json";
  chosen.testCaPem = testTls().caPem;
  return chosen;
}

}  // namespace talmor::test
