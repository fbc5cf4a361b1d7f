#include "platform/child_descriptors.h"

namespace talmor {

// Runs in the child after the actions before it, so the standard streams are already set.
int limitChildDescriptors(posix_spawnattr_t&, posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace talmor
