#pragma once

#include <map>
#include <string>
#include <vector>

namespace talmor::test {

/// What a finished launcher process left.
struct LauncherRun {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

/// Runs `program` with `args` and extra environment variables (a value of "\x01unset" removes
/// the variable), waits for it, and collects its output.
LauncherRun runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& workingFolder = "");

/// The test launcher, whose settings come from TALMOR_TEST_* variables in `env`.
LauncherRun runTestLauncher(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});

inline const char kUnset[] = "\x01unset";

}  // namespace talmor::test
