#include "control/window_state.h"

#include "platform/platform.h"

namespace talmor {
namespace {

// Taken as the program is loaded, before main, so that it stands for the start time.
const int64_t awakeAtStart = systemPlatform().awakeNanos();

}  // namespace

WindowState& windowState() {
  static WindowState state;
  return state;
}

void closeWindow() {
  if (const std::shared_ptr<Process>& browser = windowState().browser) browser->kill();
}

void closeWindowForRelaunch() {
  windowState().restarting.store(true);
  closeWindow();
}

int64_t awakeSinceStart() { return platform().awakeNanos() - awakeAtStart; }

}  // namespace talmor
