/*
 * Starts programs through posix_spawn, waits for them and turns their end into an Error. A started
 * child is held by a Process, whose mutex guards the reaped flag and the stored outcome. Waiting
 * is split in two: first until the child has ended, without the lock, then collecting it under the
 * lock. That lets kill() get through during a long wait, yet never signal a process id already
 * given back.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/system_error.h"
#include "platform/child_descriptors.h"
#include "platform/process.h"

extern char** environ;

namespace talmor {
namespace {

// An empty text means success, and wait() turns it into no error. Exit code 3 gives "exit status
// 3"; on Linux, SIGKILL gives "signal: killed".
std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!command.workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, command.workingFolder.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever the launcher has set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The game, the browser and the system tools get their three streams and nothing else: no
  // control connection of the page, no mirror connection.
  int limited = limitChildDescriptors(attributes, actions);
  // Both spawn objects are already initialised here, so this early return has to destroy them just
  // as the normal path does.
  if (limited != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return systemError("fork/exec", command.program, limited);
  }

  std::vector<char*> argv;
  // The pointers borrow the strings of `command`, which outlives the spawn call. The cast only
  // satisfies the signature; posix_spawn does not modify the strings.
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  // Without arguments the program's name serves as argv[0], so the child does not start with an
  // empty vector.
  if (argv.empty()) argv.push_back(const_cast<char*>(command.program.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int result = command.searchPath
                   ? posix_spawnp(&pid, command.program.c_str(), &actions, &attributes,
                                  argv.data(), environ)
                   : posix_spawn(&pid, command.program.c_str(), &actions, &attributes,
                                 argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (result != 0) return systemError("fork/exec", command.program, result);
  return std::make_shared<Process>(pid);
}

Process::~Process() = default;

Error Process::wait() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return outcome_;
  }
  // Wait without reaping first, so that kill() can still tell a live (or zombie) child from a
  // process id the system may already have handed to someone else.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Another task in wait() may have collected the child between the two locks; a second waitpid
  // would then fail and overwrite the real outcome.
  if (reaped_) return outcome_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Set even when waitpid fails: from then on the id is not known to be ours, so kill() must leave
  // it alone.
  reaped_ = true;
  if (got < 0) {
    outcome_ = systemError("wait", "", errno);
  } else {
    std::string text = describeStatus(status);
    outcome_ = text.empty() ? Error::none() : Error(text);
  }
  return outcome_;
}

void Process::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holding the lock keeps wait() from collecting the child between this check and the signal.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

Error runAndWait(const Command& command) {
  Result<std::shared_ptr<Process>> started = Process::start(command);
  if (!started.ok()) return started.error();
  return started.value()->wait();
}

void endProcess(int status) {
  // _exit does not flush the stdio buffers, so anything still held there would be lost without
  // these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace talmor
