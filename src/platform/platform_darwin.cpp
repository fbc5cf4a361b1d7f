// The real macOS calls. Compiled only on Apple systems.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

// The fcntl commands that reach past the drive's cache. fsync on macOS only hands the data to
// the drive, which may keep it in its cache, in any order, through a power cut. The full form
// empties the drive's cache; the barrier form only keeps the order of what was written before
// it against what is written after, at a fraction of the cost.
constexpr int kFullFlushCommand = 51;
constexpr int kBarrierFlushCommand = 85;

bool flushWith(int fd, int command) {
  if (::fcntl(fd, command) == 0) return true;
  // File systems that cannot do it (network shares, FAT and exFAT disks) refuse the command;
  // fsync is then the most they offer.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return false;
  return ::fsync(fd) == 0;
}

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

  bool flush(int fd, Flush strength) const override {
    return flushWith(fd, strength == Flush::Durable ? kFullFlushCommand : kBarrierFlushCommand);
  }
};

}  // namespace

const Platform& systemPlatform() {
  static const DarwinPlatform platform;
  return platform;
}

}  // namespace talmor
