/*
 * Runs an HTTPS server that answers from a table of routes, which tests fill and may change during
 * a transfer. Server threads record each request, copy its route under the mutex and build the
 * reply from that copy. Streamed bodies are computed from their offsets instead of being stored,
 * so a test can work out the same bytes and digest by itself. The last two functions use such a
 * mirror to offer a launcher an update.
 */
#include "support/update_mirror.h"

#include "core/digest.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"

namespace talmor::test {
namespace {

constexpr size_t kStreamBlock = 64 * 1024;

}  // namespace

UpdateMirror::UpdateMirror() {
  // One request per connection: a kept-alive idle connection would hold stop() until the
  // server's keep-alive time runs out.
  server_.server().set_keep_alive_max_count(1);
  // The handler is registered before start(), so no request can arrive without it. The pattern
  // matches every path, leaving the 404 to answer().
  server_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& reply) {
    answer(request, reply);
  });
  server_.start();
}

void UpdateMirror::serve(const std::string& path, const std::string& body,
                         const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole route is replaced, so a redirect or stream set earlier for this path leaves nothing
  // behind.
  routes_[path] = Route{200, body, type};
}

void UpdateMirror::refuse(const std::string& path, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{status, "refused", "text/plain"};
}

void UpdateMirror::redirect(const std::string& path, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route route{302, "", "text/plain"};
  route.location = target;
  routes_[path] = route;
}

void UpdateMirror::stream(const std::string& path, int64_t size, int64_t declared,
                          int64_t cutAfter, OnBlock onBlock) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route route;
  route.streamed = true;
  route.size = size;
  route.declared = declared;
  route.cutAfter = cutAfter;
  route.onBlock = std::move(onBlock);
  routes_[path] = route;
}

std::vector<std::string> UpdateMirror::requests() const {
  // Returns a copy, because server threads may append to the list once the lock is released.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string UpdateMirror::streamedBytes(int64_t offset, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const int64_t at = offset + static_cast<int64_t>(i);
    // Each byte depends only on its absolute offset, so any split into blocks gives the same data.
    // The division keeps the pattern from repeating every 256 bytes: offset 0 gives 0, but offset
    // 4096 gives (28672 + 1) & 0xff = 1.
    bytes[i] = static_cast<char>((at * 7 + at / 4093) & 0xff);
  }
  return bytes;
}

std::string UpdateMirror::streamedDigest(int64_t size) {
  Sha256 hash;
  for (int64_t offset = 0; offset < size; offset += kStreamBlock) {
    // The last block may be short: a size of 100000 is hashed as 65536 and then 34464 bytes.
    const size_t n = static_cast<size_t>(std::min<int64_t>(kStreamBlock, size - offset));
    const std::string block = streamedBytes(offset, n);
    hash.update(block.data(), block.size());
  }
  return hash.hexDigest();
}

void UpdateMirror::answer(const httplib::Request& request, httplib::Response& reply) {
  Route route;
  {
    // The lock ends with this scope, before any body is sent, so an `onBlock` callback can change
    // routes or read the requests without a deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the lookup, so requests that end in a 404 are listed too.
    requests_.push_back(request.path);
    auto found = routes_.find(request.path);
    if (found == routes_.end()) {
      reply.status = 404;
      reply.set_content("not here", "text/plain");
      return;
    }
    route = found->second;
  }
  // A 200 is left to the server, which answers a range request with its 206.
  if (route.status != 200) reply.status = route.status;
  if (!route.location.empty()) reply.set_header("Location", route.location);
  if (!route.streamed) {
    reply.set_content(route.body, route.type);
    return;
  }
  // Octet streams are never compressed, so a declared length reaches the client as it is.
  const auto provide = [route](size_t offset, httplib::DataSink& sink) {
    // The server calls this after answer() has returned, which is why the route is captured by
    // value.
    const int64_t at = static_cast<int64_t>(offset);
    if (route.cutAfter >= 0 && at >= route.cutAfter) return false;  // drops the connection
    if (at >= route.size) {
      if (route.declared >= 0) return false;  // less than declared: the body breaks off
      sink.done();
      return true;
    }
    int64_t n = std::min<int64_t>(kStreamBlock, route.size - at);
    // Ends the last block exactly at the cut. With `cutAfter` 100000 the blocks are 65536 and
    // 34464 bytes, and the next call, at 100000, drops the connection.
    if (route.cutAfter >= 0) n = std::min<int64_t>(n, route.cutAfter - at);
    const std::string block = streamedBytes(at, static_cast<size_t>(n));
    if (!sink.write(block.data(), block.size())) return false;
    // Reports the running total, and only after the sink has accepted the block.
    if (route.onBlock) route.onBlock(at + n);
    return true;
  };
  // Without a declared length the client learns the end only from the closing chunk, which
  // sink.done() sends.
  if (route.declared < 0) {
    reply.set_chunked_content_provider("application/octet-stream",
                                       [provide](size_t offset, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                       });
  } else {
    reply.set_content_provider(static_cast<size_t>(route.declared), "application/octet-stream",
                               [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
  }
}

void serveLauncherUpdate(UpdateMirror& mirror, const std::string& packageFile, int version) {
  // The package is written first, because both the served body and the digest in the record are
  // taken from that file and have to agree.
  launcherPackage(arm64Fixture()).write(packageFile);
  mirror.serve("/m/updates/Talmor-macOS.zip", readTestFile(packageFile));
  mirror.serve("/m/updates/ready.json",
               "{\"version\":" + std::to_string(version) + ",\"macos\":{\"sha256\":\"" +
                   sum(packageFile).digest + "\"}}",
               "application/json");
}

std::map<std::string, std::string> selfUpdatingLauncherEnvironment(const UpdateMirror& mirror,
                                                                   const std::string& home,
                                                                   const std::string& path) {
  // testTls() makes the certificates here if nothing has asked for them yet.
  return {{"HOME", home},
          {"PATH", path},
          {"TALMOR_TEST_PERSONAL", "yes"},
          {"TALMOR_TEST_LAUNCHER_VERSION", "5"},
          {"TALMOR_TEST_SYNC_BASES", mirror.url("/m/client/")},
          {"TALMOR_TEST_CA_FILE", testTls().caFile}};
}

}  // namespace talmor::test
