// The real macOS calls. Compiled only on Apple systems.
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/keychain_roots.h"
#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace talmor {
namespace {

// The uptime clock, which stops while the Mac sleeps; libc++'s steady_clock does not.
constexpr clockid_t kUptimeClock = static_cast<clockid_t>(8);  // CLOCK_UPTIME_RAW

// The path the process was started from, links and "." or ".." resolved, taken once before
// main: a relative report would change meaning with the working folder.
std::optional<std::string> readExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string reported(size, '\0');
  if (size == 0 || _NSGetExecutablePath(reported.data(), &size) != 0) return std::nullopt;
  reported.resize(std::char_traits<char>::length(reported.c_str()));
  if (reported.empty()) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(reported.c_str(), resolved) == nullptr) return reported;
  return std::string(resolved);
}

const std::optional<std::string> startExecutable = readExecutablePath();

class DarwinPlatform final : public PosixPlatform {
 public:
  DarwinPlatform() : PosixPlatform(startExecutable) {}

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

  // The system's fixed bundle: the roots of the system as they were at its last update.
  std::optional<TrustedCertificates> trustedCertificates() const override {
    return TrustedCertificates{TrustedCertificates::Form::Bundle, "/etc/ssl/cert.pem"};
  }

  // The bundle lacks the roots added to the keychains since, by the system or by the user's
  // employer, school or security software.
  std::vector<std::string> trustedRootsDer() const override { return keychainRootsDer(); }

  int64_t awakeNanos() const override { return clockNanos(kUptimeClock); }
};

}  // namespace

const Platform& systemPlatform() {
  static const DarwinPlatform platform;
  return platform;
}

}  // namespace talmor
