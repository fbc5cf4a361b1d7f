#include "support/live_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/launcher_run.h"

namespace talmor::test {
namespace {

using Clock = std::chrono::steady_clock;

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LiveProgram::LiveProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0) return;
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    for (const auto& [name, value] : env) {
      if (value == kUnset) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  pid_ = pid;
  out_ = outPipe[0];
  errFd_ = errPipe[0];
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

LiveProgram LiveProgram::testLauncher(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  return LiveProgram(TALMOR_TEST_LAUNCHER_PATH, args, env);
}

LiveProgram::~LiveProgram() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (errFd_ >= 0) ::close(errFd_);
}

std::optional<std::string> LiveProgram::readLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    struct pollfd entry = {out_, POLLIN, 0};
    if (::poll(&entry, 1, millisLeft(deadline)) <= 0) return std::nullopt;
    char block[4096];
    ssize_t n = ::read(out_, block, sizeof block);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(block, static_cast<size_t>(n));
  }
}

std::optional<int> LiveProgram::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    drainErr();
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      drainErr();
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (got < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const std::string& LiveProgram::err() {
  drainErr();
  return err_;
}

void LiveProgram::drainErr() {
  if (errFd_ < 0) return;
  char block[4096];
  ssize_t n;
  while ((n = ::read(errFd_, block, sizeof block)) > 0) err_.append(block, static_cast<size_t>(n));
}

}  // namespace talmor::test
