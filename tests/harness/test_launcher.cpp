// The launcher with its build settings taken from TALMOR_TEST_<NAME> environment variables
// where set (for example TALMOR_TEST_PERSONAL=no), and its window watchers run
// TALMOR_TEST_WATCH_SPEED times faster. Only the tests build and run it.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_modes.h"
#include "control/idle_watchdog.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace {

// An unset variable keeps the built-in value. One that is set but empty replaces it with an empty
// string, because getenv then returns a non-null pointer.
void overrideFromEnvironment(const char* name, std::string& field) {
  if (const char* value = std::getenv(name)) field = value;
}

}  // namespace

int main(int argc, char** argv) {
  talmor::recordStartTime();
  talmor::recordStartWorkingFolder();
  talmor::Settings settings = talmor::builtInSettings();
  overrideFromEnvironment("TALMOR_TEST_PERSONAL", settings.personal);
  overrideFromEnvironment("TALMOR_TEST_SYNC_BASES", settings.syncBases);
  overrideFromEnvironment("TALMOR_TEST_MANIFEST_NAME", settings.manifestName);
  overrideFromEnvironment("TALMOR_TEST_LAUNCHER_VERSION", settings.launcherVersion);
  overrideFromEnvironment("TALMOR_TEST_RELEASE_BASE", settings.releaseBase);
  overrideFromEnvironment("TALMOR_TEST_RELEASE_KEY", settings.releaseKey);
  overrideFromEnvironment("TALMOR_TEST_SYNC_AUTH", settings.syncAuth);
  overrideFromEnvironment("TALMOR_TEST_SERVER_IP", settings.serverIP);
  // The setting takes the text of the file, not its path. It is assigned whenever the variable is
  // set, so a file that cannot be opened leaves it empty.
  if (const char* caFile = std::getenv("TALMOR_TEST_CA_FILE")) {
    std::string pem;
    if (FILE* file = std::fopen(caFile, "rb")) {
      char block[4096];
      size_t n;
      while ((n = std::fread(block, 1, sizeof block, file)) > 0) pem.append(block, n);
      std::fclose(file);
    }
    settings.testCaPem = pem;
  }
  if (const char* speed = std::getenv("TALMOR_TEST_WATCH_SPEED")) {
    talmor::setLauncherWatchSpeed(std::atoll(speed));
  }
  // The overrides are complete before the settings become active, and they stay active until
  // runLauncher has returned.
  talmor::ScopedSettings active(settings);
  // Drops the program name. With argc 0 the offset is 0 too, so both ends of the range meet and
  // the list is empty, where argv + 1 would begin past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return talmor::runLauncher(args);
}
