#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace talmor::test {

/// A real nginx on a free loopback port serving the mirror root `root` at the host's root over
/// HTTPS with HTTP/2 and the test certificate, so that its "client/" and "updates/" folders
/// are the mirror base and the update base, as the launcher meets them in the field. Its
/// prefix, settings and logs live in a temporary folder of its own; it stops when this object
/// goes away.
class NginxMirror {
 public:
  explicit NginxMirror(const std::string& root);
  /// The `server { ... }` block of the configuration for a port, as an operator writes it; it
  /// goes into an http block that sets the access log, the temporary paths and the default
  /// type, and must listen on 127.0.0.1 at that port.
  using ServerBlock = std::function<std::string(int port)>;
  explicit NginxMirror(ServerBlock server);
  ~NginxMirror();
  NginxMirror(const NginxMirror&) = delete;
  NginxMirror& operator=(const NginxMirror&) = delete;

  /// False when nginx could not be started; startError() says why.
  bool running() const { return process_ != nullptr; }
  const std::string& startError() const { return startError_; }

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>/client/"
  std::string base() const;
  /// "https://127.0.0.1:<port>/updates/"
  std::string updateBase() const;

  /// One line per request served so far: "<connection> <status> <protocol> <uri>". Waits
  /// until the log has stopped growing.
  std::vector<std::string> accessLog() const;
  /// The distinct connections (and so TLS sessions) that requests came over.
  std::set<std::string> connections() const;
  /// Requests for `uri` logged so far.
  size_t requestsFor(const std::string& uri) const;

 private:
  bool startOn(int port);
  std::string writeConfig(int port) const;

  ScopedTempDir prefix_;
  ServerBlock server_;
  std::shared_ptr<Process> process_;
  int port_ = 0;
  std::string startError_;
};

/// The settings of a personal build that synchronises from `mirror` alone and trusts the test
/// authority.
Settings personalSettingsFor(const NginxMirror& mirror);

}  // namespace talmor::test
