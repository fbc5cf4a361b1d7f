// The launcher's entry point: start time first, then the run mode.
#include <string>
#include <vector>

#include "app/run_modes.h"
#include "core/run_state.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  talmor::recordStartTime();
  talmor::recordStartWorkingFolder();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return talmor::runLauncher(args);
}
