#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/process.h"

namespace talmor {

/// How the watchers look and how they end the launcher. The defaults are the launcher's own;
/// tests shorten the times and record the end instead.
struct WatchTimes {
  std::chrono::nanoseconds period{std::chrono::seconds(10)};
  /// A browser that ran this long or shorter does not end the launcher when it ends.
  std::chrono::nanoseconds shortestRun{std::chrono::seconds(8)};
  std::function<void(int status)> end = endProcess;
};

/// The idle watchdog: every period, starting one period from now, it compares the time since
/// the last request (the last-activity time, or the start time before any request) with
/// `limit`, counting only time the system was awake (awakeSinceStart). A tick that took twice
/// its period or longer (the process was stopped) starts the count again from its end. Past
/// the limit, and unless a relaunch is under way, it kills the browser window's process if
/// there is one and ends the launcher with status 0. Returns only after `end` did.
void watchPage(std::chrono::nanoseconds limit, const WatchTimes& times = {});

/// The browser-exit watcher: waits until `browser` has ended; when it ran longer than the
/// shortest run and no relaunch is under way, ends the launcher with status 0. Otherwise it
/// returns and leaves the ending to the idle watchdog.
void watchBrowserExit(const std::shared_ptr<Process>& browser, const WatchTimes& times = {});

/// The launcher's own watchers (those openBrowser starts) run `factor` times faster than the
/// times above and the idle limits say: 1 unless a test launcher set it at its start, before
/// any watcher runs, to see the watchers end a real process within seconds.
void setLauncherWatchSpeed(int64_t factor);
/// The watch times of the launcher's own watchers.
WatchTimes launcherWatchTimes();
/// An idle limit of the launcher's own watchdog.
std::chrono::nanoseconds launcherIdleLimit(std::chrono::seconds limit);

}  // namespace talmor
