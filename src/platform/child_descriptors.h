#pragma once

#include <spawn.h>

namespace talmor {

/// Makes a process started with `attributes` and `actions` inherit no descriptor but the
/// standard streams (0, 1, 2), whatever else the launcher holds open at that moment: the
/// second line behind marking every descriptor close-on-exec, since a library may open one
/// without. Call it after every other flag is set on `attributes` and after the actions for
/// 0-2. 0 on success, otherwise the errno value of the step that failed.
int limitChildDescriptors(posix_spawnattr_t& attributes, posix_spawn_file_actions_t& actions);

}  // namespace talmor
