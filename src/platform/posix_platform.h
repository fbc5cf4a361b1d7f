#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace talmor {

/// What macOS and its stand-in answer alike: the user's folders under HOME in the macOS layout,
/// the executable and working folder the process started with, and the bundle tools, which are
/// macOS's own commands `xattr`, `codesign` and `open`, found through PATH. Linux has none of
/// them: there the names reach whatever stands in for them on PATH (the tests put recording
/// stand-ins first); where a name reaches nothing, clearing and signing do nothing and
/// openNewInstance fails. Each system's platform derives from it and answers the rest.
class PosixPlatform : public Platform {
 public:
  /// `startExecutable` holds the executable's path as the system reported it before main. It is
  /// read at every call, not copied here: the platform may be made during another file's
  /// start-up, before that value is.
  explicit PosixPlatform(const std::optional<std::string>& startExecutable)
      : startExecutable_(startExecutable) {}

  Result<std::string> homeFolder() const final;
  Result<std::string> configFolder() const final;
  Result<std::string> cacheFolder() const final;
  std::optional<std::string> executablePath() const final { return startExecutable_; }
  std::optional<std::string> startWorkingFolder() const final;
  void clearExtendedAttributes(const std::string& bundle) const final;
  void signAdHoc(const std::string& bundle) const final;
  Error openNewInstance(const std::string& bundle,
                        const std::vector<std::string>& args) const final;

 private:
  Result<std::string> homeLibraryFolder(const std::string& name) const;

  const std::optional<std::string>& startExecutable_;
};

/// The time on `clock` in nanoseconds; 0 if the clock cannot be read.
int64_t clockNanos(clockid_t clock);

}  // namespace talmor
