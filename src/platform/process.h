#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmor {

/// What to start: a program with its whole argument vector (argv[0] first), in a working
/// folder. The environment is inherited and the standard streams go to the null device.
struct Command {
  std::string program;            // a path, or a name looked up through PATH when searchPath
  std::vector<std::string> args;  // the argument vector, program name first
  std::string workingFolder;      // empty: the launcher's own
  bool searchPath = false;

  friend bool operator==(const Command&, const Command&) = default;
};

/// A started process. wait() and kill() may be called from different tasks: kill never hits a
/// process id that wait() has already given back to the system.
class Process {
 public:
  /// Starts `command` without waiting; the system's error when it cannot be started.
  static Result<std::shared_ptr<Process>> start(const Command& command);

  ~Process();
  pid_t pid() const { return pid_; }

  /// Waits until the process has ended. No error for exit status 0; "exit status N" for another
  /// status; "signal: <name>" when a signal ended it. Later calls return the same answer.
  Error wait();
  /// Sends the kill signal unless the process has already been waited for; failures ignored.
  void kill();

  explicit Process(pid_t pid) : pid_(pid) {}

 private:
  pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  Error outcome_;
};

/// Starts `command` and waits for it to end; the start error or the wait() outcome.
Error runAndWait(const Command& command);

/// Ends the launcher from any task: flushes what was printed, then exits without running
/// destructors that other tasks may still be using.
[[noreturn]] void endProcess(int status);

}  // namespace talmor
