#include "control/idle_watchdog.h"

#include <algorithm>
#include <thread>

#include "control/window_state.h"

namespace talmor {
namespace {

// Written once by a test launcher before any watcher runs.
int64_t launcherSpeed = 1;

// A tick this many periods long or longer means the process was stopped (or, where the awake
// clock runs on in sleep, the machine slept): the page could not be heard meanwhile.
constexpr int64_t kPausedTick = 2;

}  // namespace

void watchPage(std::chrono::nanoseconds limit, const WatchTimes& times) {
  WindowState& window = windowState();
  // Idle time counts from the last request, or from the end of the last pause if that came
  // later, so that the page gets a full limit to ping again after a pause.
  int64_t countedFrom = 0;
  int64_t tickStarted = awakeSinceStart();
  for (;;) {
    std::this_thread::sleep_for(times.period);
    const int64_t now = awakeSinceStart();
    if (now - tickStarted >= kPausedTick * times.period.count()) countedFrom = now;
    tickStarted = now;
    const int64_t idle = now - std::max(window.lastActivity.load(), countedFrom);
    if (idle > limit.count() && !window.restarting.load()) {
      closeWindow();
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

void setLauncherWatchSpeed(int64_t factor) { launcherSpeed = std::max<int64_t>(factor, 1); }

WatchTimes launcherWatchTimes() {
  WatchTimes times;
  times.period /= launcherSpeed;
  times.shortestRun /= launcherSpeed;
  return times;
}

std::chrono::nanoseconds launcherIdleLimit(std::chrono::seconds limit) {
  return std::chrono::nanoseconds(limit) / launcherSpeed;
}

}  // namespace talmor
