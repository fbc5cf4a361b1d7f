// The cost of a new TLS connection with the system's trust read from a PEM bundle, as on
// macOS: a loopback HTTPS server that closes every connection after one reply, and one
// libcurl handle, kept like a pooled client, that fetches from it again and again. Side by
// side, taking turns: the former set-up (CURLSSLOPT_NATIVE_CA with the bundle as CAINFO, which
// parses it for every connection) and the shared trust store.
// Usage: talmor-bench-tls <ca.pem> <server.pem> <server.key> <bundle.pem> [connections] [runs]
#include <curl/curl.h>
#include <httplib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "net/system_trust.h"
#include "net/trust_store.h"
#include "platform/platform.h"

namespace {

using namespace talmor;

// Takes the trust certificates from a bundle instead of the machine's own store. Folders, the
// clock and flushing go through to systemPlatform(); the remaining questions get empty answers,
// and openNewInstance returns an error.
class BundlePlatform final : public Platform {
 public:
  explicit BundlePlatform(std::string bundle) : bundle_(std::move(bundle)) {}
  Result<std::string> homeFolder() const override { return systemPlatform().homeFolder(); }
  Result<std::string> configFolder() const override { return systemPlatform().configFolder(); }
  Result<std::string> cacheFolder() const override { return systemPlatform().cacheFolder(); }
  std::optional<std::string> executablePath() const override { return std::nullopt; }
  std::optional<std::string> startWorkingFolder() const override { return std::nullopt; }
  std::optional<std::string> osProductVersion() const override { return std::nullopt; }
  std::vector<std::string> browserCandidates(const std::string&) const override { return {}; }
  std::string defaultBrowserCommand() const override { return ""; }
  std::optional<TrustedCertificates> trustedCertificates() const override {
    // bundle_ is the path from the command line, not the PEM text; main never reads that file
    // itself.
    return TrustedCertificates{TrustedCertificates::Form::Bundle, bundle_};
  }
  std::vector<std::string> trustedRootsDer() const override { return {}; }
  int64_t awakeNanos() const override { return systemPlatform().awakeNanos(); }
  bool flush(int fd, Flush strength) const override {
    return systemPlatform().flush(fd, strength);
  }
  // The benchmark never updates or relaunches itself.
  void clearExtendedAttributes(const std::string&) const override {}
  void signAdHoc(const std::string&) const override {}
  Error openNewInstance(const std::string&, const std::vector<std::string>&) const override {
    return Error("no bundle");
  }

 private:
  std::string bundle_;
};

// A file that cannot be opened gives an empty string and no error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// libcurl takes any return value other than the full byte count as a write error and ends the
// transfer, so the whole size is reported although nothing is kept.
size_t ignoreBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl calls this for each TLS context it sets up, before the handshake. The test authority
// joins the store there, so that the loopback server's certificate can verify beside the bundle's
// roots.
CURLcode addTestAuthority(CURL*, void* context, void* pem) {
  addPemCertificates(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context)),
                     *static_cast<const std::string*>(pem));
  return CURLE_OK;
}

// Sums user and system time over all threads of the process, so the server thread's share is in it
// too. Only the difference between two calls is used.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double wallMs;  // per connection
  double cpuMs;   // per connection, client and server together
};

Run fetchAll(bool former, const std::string& url, const std::string& bundle,
             const std::string& pem, int connections) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ignoreBody);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (former) {
    // curl_easy_setopt is variadic and reads this option as a long, hence the cast.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addTestAuthority);
    // libcurl keeps only this pointer, so pem must outlive every transfer on the handle; main's
    // string does.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &pem);
  } else {
    // Neither bundle nor pem is passed on this path; main puts both in place through the scoped
    // platform and settings before the first call.
    useSystemTrust(handle);
  }
  // The clocks start after the handle is set up, so the figures cover the requests alone.
  auto started = std::chrono::steady_clock::now();
  double cpuStarted = cpuSeconds();
  for (int i = 0; i < connections; ++i) {
    CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // One failed request ends the whole benchmark, since its time would distort the average.
    if (result != CURLE_OK || status != 200) {
      std::fprintf(stderr, "request failed: %s\n", curl_easy_strerror(result));
      std::exit(1);
    }
  }
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          started).count();
  double cpu = (cpuSeconds() - cpuStarted) * 1000;
  curl_easy_cleanup(handle);
  // Totals become averages: 200 connections in 500 ms of wall time give 2.5 ms each.
  return {wall / connections, cpu / connections};
}

// Prints the median and the spread of `runs`; returns the median wall time.
double report(const char* name, std::vector<Run> runs) {
  double wallMedian = 0;
  auto show = [&](const char* what, auto field) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(field(run));
    std::sort(values.begin(), values.end());
    std::printf("%-16s %s per connection: median %.3f ms (min %.3f, max %.3f)\n", name, what,
                values[values.size() / 2], values.front(), values.back());
    // With 5 runs this is index 2, the true middle; with 4 it is also index 2, the higher of the
    // two middle values.
    return values[values.size() / 2];
  };
  wallMedian = show("wall", [](const Run& r) { return r.wallMs; });
  show("cpu ", [](const Run& r) { return r.cpuMs; });
  return wallMedian;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ca.pem server.pem server.key bundle.pem [n] [runs]\n", argv[0]);
    return 2;
  }
  const std::string pem = readFile(argv[1]);
  const std::string bundle = argv[4];
  const int connections = argc > 5 ? std::atoi(argv[5]) : 200;
  const int runs = argc > 6 ? std::atoi(argv[6]) : 5;
  // Done before the server thread starts, because libcurl's global set-up is not thread-safe in
  // every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::SSLServer server(argv[2], argv[3]);
  server.set_keep_alive_max_count(1);  // every request on a connection of its own
  server.Get("/", [](const httplib::Request&, httplib::Response& reply) {
    reply.set_content("ok", "text/plain");
  });
  // Binding comes before the thread starts, so the port the system picked is already known for the
  // URL.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  BundlePlatform platform(bundle);
  // Declared after platform, so it is destroyed first and the platform outlives its scope.
  ScopedPlatform scopedPlatform(platform);
  Settings chosen;
  chosen.testCaPem = pem;
  ScopedSettings scopedSettings(chosen);

  std::vector<Run> former, shared;
  for (int i = 0; i < runs; ++i) {
    // Alternating the two set-ups within each round spreads slow changes in machine load over
    // both.
    former.push_back(fetchAll(true, url, bundle, pem, connections));
    shared.push_back(fetchAll(false, url, bundle, pem, connections));
  }
  std::printf("%d runs of %d new connections each, bundle %s\n", runs, connections,
              bundle.c_str());
  const double before = report("former set-up", former);
  const double after = report("shared store", shared);
  // Below 1 the shared store is faster: 6 ms before and 2.4 ms after print 0.40 and ok. The
  // verdict is only printed; the exit code stays 0.
  std::printf("tls-connect  ratio %.2f  target <= 0.5  %s\n", after / before,
              after <= 0.5 * before ? "ok" : "MISSED");
  // The stop must precede the join, which would otherwise wait forever on the listening loop.
  server.stop();
  serving.join();
  return 0;
}
