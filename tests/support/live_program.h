#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talmor::test {

/// A program running beside the test: its standard output is read line by line while it
/// runs, its standard error is collected, and it is killed and reaped at the end of the
/// object's life if it is still running.
class LiveProgram {
 public:
  /// Starts `program` with `args` and extra environment variables (kUnset removes one).
  LiveProgram(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {});
  ~LiveProgram();
  LiveProgram(const LiveProgram&) = delete;
  LiveProgram& operator=(const LiveProgram&) = delete;

  /// The test launcher, whose settings come from TALMOR_TEST_* variables in `env`.
  static LiveProgram testLauncher(const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {});

  pid_t pid() const { return pid_; }
  /// The next line of standard output without its line feed; none when the output ended or
  /// nothing came within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  /// The exit status once the program has ended (-1 for a signal); none when it still runs
  /// after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  /// Standard error so far (complete once waitExit has answered).
  const std::string& err();

 private:
  LiveProgram(pid_t pid, int out, int err) : pid_(pid), out_(out), errFd_(err) {}
  void drainErr();

  pid_t pid_ = -1;
  int out_ = -1;
  int errFd_ = -1;
  std::string pending_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace talmor::test
