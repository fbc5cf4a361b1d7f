/*
 * Keeps a child process running beside the test and reads its two outputs differently. Standard
 * output is polled against a deadline and cut into lines, with the rest kept in pending_. Standard
 * error is non-blocking and is emptied whenever waitExit() or err() is called. A set status_ means
 * the child has been reaped.
 */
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

// Never below 0, because a negative timeout would make poll wait without limit.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LiveProgram::LiveProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  SpawnedChild child = spawnWithPipes(program, args, env);
  if (child.pid < 0) return;
  pid_ = child.pid;
  out_ = child.out;
  // Made non-blocking so that drainErr() returns once the pipe is empty, even while the program
  // still runs.
  errFd_ = child.err;
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

LiveProgram LiveProgram::testLauncher(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  return LiveProgram(TALMOR_TEST_LAUNCHER_PATH, args, env);
}

LiveProgram::~LiveProgram() {
  // Once status_ is set the process is reaped and its number may belong to another one, so it must
  // not be signalled.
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
    // Buffered text is looked at before any read. If one read brings "a\nb\nc", this call returns
    // "a", the next returns "b" without reading, and "c" waits for its line feed.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    struct pollfd entry = {out_, POLLIN, 0};
    // The deadline covers the whole call, so a line that arrives in pieces does not extend the
    // wait.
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
    // Emptied on every round, or a program that fills the pipe would block and never exit.
    drainErr();
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // Picks up what was written between the last drain and the exit.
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
