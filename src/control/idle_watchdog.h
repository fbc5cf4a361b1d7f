#pragma once

#include <chrono>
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
/// `limit`. Past the limit, and unless a relaunch is under way, it kills the browser window's
/// process if there is one and ends the launcher with status 0. Returns only after `end` did.
void watchPage(std::chrono::nanoseconds limit, const WatchTimes& times = {});

/// The browser-exit watcher: waits until `browser` has ended; when it ran longer than the
/// shortest run and no relaunch is under way, ends the launcher with status 0. Otherwise it
/// returns and leaves the ending to the idle watchdog.
void watchBrowserExit(const std::shared_ptr<Process>& browser, const WatchTimes& times = {});

}  // namespace talmor
