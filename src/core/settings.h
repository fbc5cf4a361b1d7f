#pragma once

#include <string>

namespace talmor {

/// The build settings. Each is a text fixed when the launcher is built; an empty text means
/// that the setting is not set. Tests replace the active set with ScopedSettings.
struct Settings {
  std::string personal;         // "yes" exactly for a personal build
  std::string syncBases;        // HTTPS mirror bases joined by "|"
  std::string manifestName;     // file manifest name on every mirror
  std::string launcherVersion;  // decimal version of this launcher
  std::string releaseBase;      // HTTPS base of the signed release channel
  std::string releaseKey;       // Ed25519 public key, 64 hex digits
  std::string syncAuth;         // "user:password" for the mirrors
  std::string serverIP;         // IPv4 address of the game server
  std::string testCaPem;        // extra trusted certificates (tests and the demo only)

  bool isPersonal() const { return personal == "yes"; }
};

/// The settings compiled into this executable.
const Settings& builtInSettings();

/// The active settings: the built-in ones unless a test has replaced them. Written only before
/// any task starts (or by a test between its steps), read from any task.
const Settings& settings();

/// Replaces the active settings for the lifetime of this object.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings replacement_;
  const Settings* previous_;
};

}  // namespace talmor
