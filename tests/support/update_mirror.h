#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"

namespace talmor::test {

/// An update mirror on loopback HTTPS: every path answers what the test set for it (404 when
/// nothing was set), and every request path is recorded. Routes may change while it serves.
class UpdateMirror {
 public:
  /// Called for each block of a streamed reply, with the bytes sent so far.
  using OnBlock = std::function<void(int64_t sent)>;

  UpdateMirror();

  /// "https://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const { return server_.url(path); }

  void serve(const std::string& path, const std::string& body,
             const std::string& type = "application/octet-stream");
  void refuse(const std::string& path, int status);
  void redirect(const std::string& path, const std::string& target);
  /// `size` bytes of a repeating pattern (streamedBlock) in blocks, with a declared length
  /// of `declared` (-1: none, sent chunked). With `cutAfter` >= 0 the connection drops once
  /// that many bytes are out.
  void stream(const std::string& path, int64_t size, int64_t declared, int64_t cutAfter = -1,
              OnBlock onBlock = nullptr);

  /// Every request path so far, in order.
  std::vector<std::string> requests() const;

  /// The bytes stream() sends, for computing digests: the pattern for offsets [offset, offset+n).
  static std::string streamedBytes(int64_t offset, size_t n);
  /// The digest text of stream()'s first `size` bytes.
  static std::string streamedDigest(int64_t size);

 private:
  struct Route {
    int status = 200;
    std::string body;
    std::string type;
    std::string location;
    bool streamed = false;
    int64_t size = 0;
    int64_t declared = -1;
    int64_t cutAfter = -1;
    OnBlock onBlock;
  };
  void answer(const httplib::Request& request, httplib::Response& reply);

  TestHttpsServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

/// Publishes a launcher update on `mirror`: the package of the arm64 test executable, written
/// to `packageFile`, and a ready record announcing it as `version`, both under "/m/updates/".
void serveLauncherUpdate(UpdateMirror& mirror, const std::string& packageFile, int version);

/// The environment of a personal test launcher of version 5 whose mirror base is `mirror`'s
/// "/m/client/", so that its update base is the one serveLauncherUpdate fills.
std::map<std::string, std::string> selfUpdatingLauncherEnvironment(const UpdateMirror& mirror,
                                                                   const std::string& home,
                                                                   const std::string& path);

}  // namespace talmor::test
