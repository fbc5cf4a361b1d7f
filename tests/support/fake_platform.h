#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace talmor::test {

/// The path of the file or folder open as `fd`, or empty when the system does not tell.
std::string descriptorPath(int fd);

/// A platform whose answers are plain fields, for ScopedPlatform. With no home, the home,
/// configuration and cache folders fail with "$HOME is not defined" as on macOS.
class FakePlatform : public Platform {
 public:
  std::optional<std::string> home;
  std::optional<std::string> executable;
  std::optional<std::string> startFolder;
  std::optional<std::string> productVersion;
  std::vector<std::string> browsers;
  std::string defaultBrowser = "xdg-open";
  std::optional<TrustedCertificates> certificates;
  std::vector<std::string> rootsDer;

  Result<std::string> homeFolder() const override;
  Result<std::string> configFolder() const override;
  Result<std::string> cacheFolder() const override;
  std::optional<std::string> executablePath() const override { return executable; }
  std::optional<std::string> startWorkingFolder() const override { return startFolder; }
  std::optional<std::string> osProductVersion() const override { return productVersion; }
  std::vector<std::string> browserCandidates(const std::string&) const override { return browsers; }
  std::string defaultBrowserCommand() const override { return defaultBrowser; }
  std::optional<TrustedCertificates> trustedCertificates() const override {
    return certificates;
  }
  std::vector<std::string> trustedRootsDer() const override { return rootsDer; }
  int64_t awakeNanos() const override { return systemPlatform().awakeNanos(); }
  // Files reach the disk as on the real system. beforeFlush sees each descriptor first;
  // flushFailure, when set, makes every flush fail with that errno.
  std::function<void(int fd)> beforeFlush;
  int flushFailure = 0;
  bool flush(int fd, Flush strength) const override;
  // The bundle tools run as on the real system, so stand-ins first on PATH record them.
  void clearExtendedAttributes(const std::string& bundle) const override {
    systemPlatform().clearExtendedAttributes(bundle);
  }
  void signAdHoc(const std::string& bundle) const override { systemPlatform().signAdHoc(bundle); }
  Error openNewInstance(const std::string& bundle,
                        const std::vector<std::string>& args) const override {
    return systemPlatform().openNewInstance(bundle, args);
  }
};

}  // namespace talmor::test
