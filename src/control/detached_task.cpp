/*
 * Runs a callable on a detached thread, which nobody can join; an exception escaping it ends the
 * process.
 */
#include "control/detached_task.h"

#include <system_error>
#include <thread>

namespace talmor {

bool startTask(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace talmor
