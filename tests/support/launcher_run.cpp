/*
 * Starts child processes with a chosen environment and with their output on pipes.
 * spawnWithPipes() hands the running child and the read ends to its caller, who must close the
 * pipes and reap the child. runProgram() builds on it: it reads both pipes to their end, then
 * reaps the child and reports its status and peak memory.
 */
#include "support/launcher_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/tls_fixture.h"

extern char** environ;

namespace talmor::test {

namespace {

// The test's environment with `env` applied: NAME=value texts, a name whose value is kUnset
// left out.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Every name in `env` is dropped from the inherited entries, so none appears twice. With HOME
    // set to /tmp/a, the inherited HOME goes here and HOME=/tmp/a is added below; a kUnset value
    // is only dropped.
    if (env.count(text.substr(0, text.find('='))) == 0) entries.push_back(std::move(text));
  }
  for (const auto& [name, value] : env) {
    if (value != kUnset) entries.push_back(name + "=" + value);
  }
  return entries;
}

// The pointers borrow the strings' own storage, so `texts` must outlive them and stay unchanged.
// The null at the end is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SpawnedChild spawnWithPipes(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& workingFolder) {
  // Everything the child needs is made before the fork: the child of a process with other
  // threads may not allocate (one of them may hold the allocator's lock for good there).
  std::vector<std::string> argTexts{program};
  // The program's path comes first because argv[0] is by convention the program itself.
  argTexts.insert(argTexts.end(), args.begin(), args.end());
  std::vector<std::string> envTexts = childEnvironment(env);
  std::vector<char*> argv = pointersTo(argTexts);
  std::vector<char*> envp = pointersTo(envTexts);
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0) return {};
  if (::pipe(errPipe) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // Reading standard input gives end of file at once, so the child cannot wait for input or take
    // the test's.
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    // _exit skips the exit handlers and stream buffers copied from the test, which exit would run
    // and flush a second time. A program that cannot be executed ends with 127 too.
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(127);
    // The program starts as it would from a shell: with its three streams and nothing of the
    // test's, so that whatever else it holds it opened itself.
    ::closefrom(3);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed by now: while one stayed open here, reading would never
  // reach the end of the output.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return {};
  }
  return {pid, outPipe[0], errPipe[0]};
}

LauncherRun runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       const std::string& workingFolder) {
  SpawnedChild child = spawnWithPipes(program, args, env, workingFolder);
  if (child.pid < 0) return {};
  const pid_t pid = child.pid;
  LauncherRun run;
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the other once that was full, and never close the first.
  struct pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, without POLLIN, so that also leads to the read that
      // finds the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char block[4096];
      ssize_t n = ::read(fds[i].fd, block, sizeof block);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the loop goes on with the other pipe and ends when
        // `open` has gone from 2 to 0.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(block, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  // wait4 reaps the child like waitpid but also gives its resource usage.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.peakMemoryKb = usage.ru_maxrss;
  // A program that returns 3 gives 3; one ended by a signal gives -1.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

LauncherRun runTestLauncher(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  return runProgram(TALMOR_TEST_LAUNCHER_PATH, args, env);
}

std::map<std::string, std::string> syncLauncherEnv(const std::string& home,
                                                   const std::string& base) {
  return {{"HOME", home},
          {"TALMOR_TEST_PERSONAL", "yes"},
          {"TALMOR_TEST_SYNC_BASES", base},
          {"TALMOR_TEST_MANIFEST_NAME", "manifest-macos.json"},
          {"TALMOR_TEST_SYNC_AUTH", ""},
          {"TALMOR_TEST_CA_FILE", testTls().caFile}};
}

}  // namespace talmor::test
