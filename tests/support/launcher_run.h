#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace talmor::test {

/// What a finished launcher process left.
struct LauncherRun {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
  long peakMemoryKb = 0;  // the largest resident size of it and every child it waited for
};

/// A child process whose standard output and error come back through pipes.
struct SpawnedChild {
  pid_t pid = -1;  // -1 when no child could be started
  int out = -1;    // read end of its standard output
  int err = -1;    // read end of its standard error
};

/// Starts `program` with `args` and extra environment variables (a value of kUnset removes the
/// variable), standard input on the null device, in `workingFolder` when given.
SpawnedChild spawnWithPipes(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& workingFolder = "");

/// Runs `program` with `args` and extra environment variables (a value of "\x01unset" removes
/// the variable), waits for it, and collects its output.
LauncherRun runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& workingFolder = "");

/// The test launcher, whose settings come from TALMOR_TEST_* variables in `env`.
LauncherRun runTestLauncher(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});

inline const char kUnset[] = "\x01unset";

/// The environment of a personal test launcher whose home is `home` and whose one mirror is
/// `base`, trusting the test authority.
std::map<std::string, std::string> syncLauncherEnv(const std::string& home,
                                                   const std::string& base);

}  // namespace talmor::test
