/*
 * Serves the active settings through a pointer that is null while the built-in set applies.
 */
#include "core/settings.h"

#include "build_settings.h"

namespace talmor {
namespace {

const Settings* active = nullptr;

}  // namespace

const Settings& builtInSettings() {
  // Values are matched by position, so their order must follow the fields of Settings.
  static const Settings built{
      build::kPersonal,    build::kSyncBases, build::kManifestName, build::kLauncherVersion,
      build::kReleaseBase, build::kReleaseKey, build::kSyncAuth,    build::kServerIP,
      build::kTestCaPem,
  };
  return built;
}

const Settings& settings() { return active ? *active : builtInSettings(); }

ScopedSettings::ScopedSettings(Settings replacement)
    : replacement_(std::move(replacement)), previous_(active) {
  active = &replacement_;
}

// Nested replacements must end in reverse order, as each restores the pointer it found.
ScopedSettings::~ScopedSettings() { active = previous_; }

}  // namespace talmor
