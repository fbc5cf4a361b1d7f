#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talmor::test {

/// Stand-ins for system commands (open, xattr, codesign, ...) in a folder of their own. Each
/// records its arguments, one a line, the descriptors it inherited and the moment it started,
/// then ends with status 0; put folder() first on PATH. A recording appears whole or not at
/// all.
class StandInTools {
 public:
  StandInTools(const std::string& folder, const std::vector<std::string>& names);

  const std::string& folder() const { return folder_; }
  /// folder() followed by the PATH this process had.
  std::string searchPath() const;

  /// The arguments `name` was started with (argv[0] left out); empty when it never ran.
  std::vector<std::string> arguments(const std::string& name) const;
  bool ran(const std::string& name) const;
  /// Waits up to `seconds` for `name` to have run.
  bool waitForRun(const std::string& name, int seconds = 10) const;
  /// The descriptors `name` found open when it started, such as "0 1 2".
  std::string descriptors(const std::string& name) const;
  /// When `name` started, in nanoseconds of the system clock.
  int64_t startedAtNanos(const std::string& name) const;

 private:
  std::string folder_;
};

/// Nanoseconds of the system clock now, on the scale of StandInTools::startedAtNanos.
int64_t wallNanos();

}  // namespace talmor::test
