/*
 * Answers folder questions from HOME and the recorded start-up folder, and handles bundles by
 * running command-line tools. The working folder must be recorded before anything asks for it, as
 * until then it reads as none. HOME, by contrast, is read afresh at each call. The tools share one
 * way of building a command: two are waited for, while opening an instance only starts its
 * command.
 */
#include "platform/posix_platform.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/process.h"

namespace talmor {
namespace {

std::optional<std::string> startFolder;

// `args` must not be empty: its first element is both the program looked up through PATH and
// argv[0]. It is copied before the vector is moved away.
Command toolCommand(std::vector<std::string> args) {
  Command command;
  command.program = args.front();
  command.args = std::move(args);
  command.searchPath = true;
  return command;
}

// Waited for; whether the tool exists or succeeds changes nothing.
void runTool(std::vector<std::string> args) { runAndWait(toolCommand(std::move(args))); }

}  // namespace

void recordStartWorkingFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) != nullptr) {
    startFolder = buffer;
  } else {
    // A failed later call clears the folder instead of leaving an earlier one in place.
    startFolder.reset();
  }
}

Result<std::string> PosixPlatform::homeFolder() const {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Result<std::string> PosixPlatform::homeLibraryFolder(const std::string& name) const {
  Result<std::string> home = homeFolder();
  if (!home.ok()) return home;
  return home.value() + "/Library/" + name;
}

Result<std::string> PosixPlatform::configFolder() const {
  return homeLibraryFolder("Application Support");
}

Result<std::string> PosixPlatform::cacheFolder() const { return homeLibraryFolder("Caches"); }

std::optional<std::string> PosixPlatform::startWorkingFolder() const {
  return startFolder;
}

void PosixPlatform::clearExtendedAttributes(const std::string& bundle) const {
  runTool({"xattr", "-cr", bundle});
}

void PosixPlatform::signAdHoc(const std::string& bundle) const {
  runTool({"codesign", "--force", "--deep", "--sign", "-", bundle});
}

Error PosixPlatform::openNewInstance(const std::string& bundle,
                                     const std::vector<std::string>& args) const {
  // What follows --args goes to the application and is not read by `open`. Only a failure to start
  // `open` itself is returned; its exit status is not looked at.
  std::vector<std::string> line = {"open", "-n", bundle, "--args"};
  line.insert(line.end(), args.begin(), args.end());
  Result<std::shared_ptr<Process>> started = Process::start(toolCommand(std::move(line)));
  return started.ok() ? Error::none() : started.error();
}

int64_t clockNanos(clockid_t clock) {
  struct timespec now {};
  if (::clock_gettime(clock, &now) != 0) return 0;
  // Widened before multiplying so that the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace talmor
