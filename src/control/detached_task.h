#pragma once

#include <functional>

namespace talmor {

/// Runs `task` as a task of its own and returns at once: true. False, with nothing started,
/// when the system cannot start another thread; the caller decides what to do then.
bool startTask(std::function<void()> task);

}  // namespace talmor
