#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/process.h"

namespace talmor {

/// Values shared between the control server, the browser watchers and the relaunch.
struct WindowState {
  /// Set by closeWindowForRelaunch before it kills the browser; the watchers then never end
  /// the process.
  std::atomic<bool> restarting{false};
  /// awakeSinceStart() at the last request that passed the host and path tests.
  std::atomic<int64_t> lastActivity{0};
  /// The browser app window's process; written once before serving starts, then only read.
  std::shared_ptr<Process> browser;
};

WindowState& windowState();

/// Kills the browser app window's process, if the launcher started one; a failure is ignored.
/// The one way the launcher closes its window: on exit, on idle and for a relaunch.
void closeWindow();

/// closeWindow() for a relaunch: sets the restarting flag first, so that the window's end
/// never ends the process meanwhile.
void closeWindowForRelaunch();

/// Nanoseconds the system was awake since the launcher started (Platform::awakeNanos): the
/// time base of the last-activity time, so that time asleep never counts as idle.
int64_t awakeSinceStart();

}  // namespace talmor
