#include "control/idle_watchdog.h"

#include <thread>

#include "control/window_state.h"
#include "core/run_state.h"

namespace talmor {

void watchPage(std::chrono::nanoseconds limit, const WatchTimes& times) {
  WindowState& window = windowState();
  for (;;) {
    std::this_thread::sleep_for(times.period);
    int64_t idle = nanosSinceStart() - window.lastActivity.load();
    if (idle > limit.count() && !window.restarting.load()) {
      if (window.browser) window.browser->kill();
      times.end(0);
      return;
    }
  }
}

void watchBrowserExit(const std::shared_ptr<Process>& browser, const WatchTimes& times) {
  auto started = std::chrono::steady_clock::now();
  browser->wait();
  if (std::chrono::steady_clock::now() - started > times.shortestRun &&
      !windowState().restarting.load()) {
    times.end(0);
  }
}

}  // namespace talmor
