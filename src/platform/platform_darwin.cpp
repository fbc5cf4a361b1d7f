// The real macOS calls. Compiled only on Apple systems.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_common.h"

namespace talmor {
namespace {

class DarwinPlatform final : public Platform {
 public:
  Result<std::string> homeFolder() const override { return homeFromEnvironment(); }

  Result<std::string> configFolder() const override {
    return homeLibraryFolder("Application Support");
  }

  Result<std::string> cacheFolder() const override { return homeLibraryFolder("Caches"); }

  std::optional<std::string> executablePath() const override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    if (buffer.empty()) return std::nullopt;
    return buffer;
  }

  std::optional<std::string> startWorkingFolder() const override {
    return recordedStartWorkingFolder();
  }

  std::optional<std::string> osProductVersion() const override {
    char buffer[256];
    size_t size = sizeof buffer;
    if (::sysctlbyname("kern.osproductversion", buffer, &size, nullptr, 0) != 0 || size == 0) {
      return std::nullopt;
    }
    return std::string(buffer, strnlen(buffer, size));
  }

  std::vector<std::string> browserCandidates(const std::string& home) const override {
    return appBundleBrowserPaths(home);
  }

  std::string defaultBrowserCommand() const override { return "open"; }

  // libcurl's own default trust store stays in force.
  std::optional<std::string> trustedCertificateFolder() const override { return std::nullopt; }
};

}  // namespace

const Platform& systemPlatform() {
  static const DarwinPlatform platform;
  return platform;
}

}  // namespace talmor
