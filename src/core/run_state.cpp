/*
 * Splits the leading switches from the command line and keeps the process-wide start values in one
 * static object, which the setters change without a lock.
 */
#include "core/run_state.h"

namespace talmor {
namespace {

RunState& mutableState() {
  static RunState state{std::chrono::system_clock::now(), false, ""};
  return state;
}

}  // namespace

LaunchOptions parseLaunchOptions(const std::vector<std::string>& args) {
  static const std::string kMoved = "--moved=";
  LaunchOptions options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--updated") {
      options.updated = true;
    } else if (arg.compare(0, kMoved.size(), kMoved) == 0) {
      options.movedPath = arg.substr(kMoved.size());
    } else {
      // The first other argument ends the scan, so in {"run", "--updated"} both stay in `rest` and
      // `updated` remains false.
      break;
    }
  }
  options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

void recordStartTime() {
  mutableState().startWall = std::chrono::system_clock::now();
}

const RunState& runState() { return mutableState(); }

void setLaunchFlags(bool updated, const std::string& movedPath) {
  mutableState().updated = updated;
  mutableState().movedPath = movedPath;
}

}  // namespace talmor
