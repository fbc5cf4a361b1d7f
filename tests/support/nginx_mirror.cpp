#include "support/nginx_mirror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/tls_fixture.h"

namespace talmor::test {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr int kStartAttempts = 5;

// A port that was free a moment ago; another process may still take it before nginx does,
// which startOn() notices and the caller answers with another port.
int pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// True while the process has not ended. Leaves an ended one for Process::wait() to reap.
bool stillRunning(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

NginxMirror::NginxMirror(const std::string& root)
    : NginxMirror([root](int port) {
        const TestTls& tls = testTls();
        return "server {\n"
               "  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
               "  ssl_certificate " + tls.certFile + ";\n"
               "  ssl_certificate_key " + tls.keyFile + ";\n"
               "  root " + root + ";\n"
               "}\n";
      }) {}

NginxMirror::NginxMirror(ServerBlock server) : server_(std::move(server)) {
  // nginx opens its files by name from the prefix and the served folder; running as the same
  // user as the tests (a single process, no workers of another user) keeps 0700 folders
  // readable.
  for (int attempt = 0; attempt < kStartAttempts && !process_; ++attempt) {
    int port = pickFreePort();
    if (port != 0) startOn(port);
  }
}

NginxMirror::~NginxMirror() {
  if (!process_) return;
  ::kill(process_->pid(), SIGTERM);
  for (int i = 0; i < 200 && stillRunning(process_->pid()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process_->kill();
  process_->wait();
}

std::string NginxMirror::writeConfig(int port) const {
  const std::string dir = prefix_.path();
  std::ostringstream config;
  config << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid " << dir << "/nginx.pid;\n"
            "error_log " << dir << "/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  log_format mirror '$connection $status $server_protocol $request_uri';\n"
            "  access_log " << dir << "/access.log mirror;\n"
            "  client_body_temp_path " << dir << "/body;\n"
            "  proxy_temp_path " << dir << "/proxy;\n"
            "  fastcgi_temp_path " << dir << "/fastcgi;\n"
            "  uwsgi_temp_path " << dir << "/uwsgi;\n"
            "  scgi_temp_path " << dir << "/scgi;\n"
            "  sendfile on;\n"
            "  keepalive_requests 100000;\n"
         << server_(port) << "}\n";
  const std::string path = dir + "/nginx.conf";
  std::ofstream(path) << config.str();
  return path;
}

bool NginxMirror::startOn(int port) {
  const std::string config = writeConfig(port);
  Command command;
  // Debian's nginx; elsewhere (Homebrew's on macOS) the one on PATH.
  command.program = ::access(kNginx, X_OK) == 0 ? kNginx : "nginx";
  command.searchPath = command.program != kNginx;
  command.args = {kNginx, "-p", prefix_.path() + "/", "-e", prefix_.path() + "/error.log", "-c",
                  config};
  Result<std::shared_ptr<Process>> started = Process::start(command);
  if (!started.ok()) {
    startError_ = started.error().text();
    return false;
  }
  std::shared_ptr<Process> process = started.value();
  for (int i = 0; i < 500; ++i) {
    if (!stillRunning(process->pid())) {
      // Most often the port was taken meanwhile; the error log tells.
      process->wait();
      startError_ = readAll(prefix_.path() + "/error.log");
      return false;
    }
    if (portAnswers(port)) {
      process_ = process;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process->kill();
  process->wait();
  startError_ = "nginx did not answer on port " + std::to_string(port);
  return false;
}

std::string NginxMirror::base() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/client/";
}

std::string NginxMirror::updateBase() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/updates/";
}

std::vector<std::string> NginxMirror::accessLog() const {
  // nginx writes a request's line just after its last byte went out, so a client may be done
  // a moment before the line is there: wait until the log stops growing.
  std::string log = readAll(prefix_.path() + "/access.log");
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string again = readAll(prefix_.path() + "/access.log");
    if (again == log) break;
    log = std::move(again);
  }
  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> NginxMirror::connections() const {
  std::set<std::string> seen;
  for (const std::string& line : accessLog()) seen.insert(line.substr(0, line.find(' ')));
  return seen;
}

size_t NginxMirror::requestsFor(const std::string& uri) const {
  size_t count = 0;
  for (const std::string& line : accessLog()) {
    if (line.size() > uri.size() && line.ends_with(" " + uri)) ++count;
  }
  return count;
}

Settings personalSettingsFor(const NginxMirror& mirror) {
  Settings active = builtInSettings();
  active.personal = "yes";
  active.syncBases = mirror.base();
  active.manifestName = "manifest-macos.json";
  active.syncAuth = "";
  active.testCaPem = testTls().caPem;
  return active;
}

}  // namespace talmor::test
