#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/process.h"

namespace talmor {

/// Values shared between the control server, the browser watchers and the relaunch.
struct WindowState {
  /// Set by the relaunch before it kills the browser; the watchers then never end the process.
  std::atomic<bool> restarting{false};
  /// Nanoseconds from the start time to the last request that passed the host and path tests.
  std::atomic<int64_t> lastActivity{0};
  /// The browser app window's process; written once before serving starts, then only read.
  std::shared_ptr<Process> browser;
};

WindowState& windowState();

}  // namespace talmor
