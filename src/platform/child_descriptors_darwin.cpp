#include "platform/child_descriptors.h"

namespace talmor {

// With this flag every descriptor that no file action names is closed in the child; the
// actions for 0-2 keep the standard streams.
int limitChildDescriptors(posix_spawnattr_t& attributes, posix_spawn_file_actions_t&) {
  short flags = 0;
  int got = posix_spawnattr_getflags(&attributes, &flags);
  if (got != 0) return got;
  return posix_spawnattr_setflags(&attributes,
                                  static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

}  // namespace talmor
