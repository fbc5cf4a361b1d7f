// Stand-in for macOS on Linux: the same folder layout under HOME, the same .app browser paths
// (so a test HOME can hold an Applications folder), then the browsers' Linux commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"
#include "platform/posix_platform.h"

namespace talmor {
namespace {

std::optional<std::string> readExecutableLink() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// Read once before main, because macOS reports the path the process was started from for its
// whole life, while /proc/self/exe follows a rename of the file: after a bundle swap it would
// name <bundle>.old.
const std::optional<std::string> startExecutable = readExecutableLink();

class LinuxPlatform final : public PosixPlatform {
 public:
  LinuxPlatform() : PosixPlatform(startExecutable) {}

  // Linux has no kern.osproductversion; an unreadable version lets the client start.
  std::optional<std::string> osProductVersion() const override { return std::nullopt; }

  std::vector<std::string> browserCandidates(const std::string& home) const override {
    std::vector<std::string> paths = appBundleBrowserPaths(home);
    for (const char* command :
         {"/usr/bin/google-chrome", "/usr/bin/microsoft-edge", "/usr/bin/brave-browser",
          "/usr/bin/chromium"}) {
      paths.push_back(command);
    }
    return paths;
  }

  std::string defaultBrowserCommand() const override { return "xdg-open"; }

  // The bundle file next to it holds the same certificates, but loading it parses all of them
  // for every connection set-up, which costs a short pass more than the rest of its work.
  std::optional<TrustedCertificates> trustedCertificates() const override {
    const char* folder = "/etc/ssl/certs";
    struct stat status {};
    if (::stat(folder, &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return TrustedCertificates{TrustedCertificates::Form::HashedFolder, folder};
  }

  // The folder above is all the system trusts.
  std::vector<std::string> trustedRootsDer() const override { return {}; }

  // CLOCK_MONOTONIC does not count time in suspend (CLOCK_BOOTTIME would).
  int64_t awakeNanos() const override { return clockNanos(CLOCK_MONOTONIC); }

  // The counterpart of the macOS barrier for a file's data: written out and waited for, with
  // no journal commit of its own. The rename that publishes the file comes after it in the
  // journal, whose commit empties the drive's cache before it counts, so no state after a
  // power cut holds the name without the data. A full fsync per file would cost a cold pass
  // several times its download. Folders, and whatever must survive, get fsync.
  bool flush(int fd, Flush strength) const override {
    struct stat status;
    if (strength == Flush::Ordered && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      constexpr unsigned kWriteAndWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      if (::sync_file_range(fd, 0, 0, kWriteAndWait) == 0) return true;
      if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) return false;
    }
    return ::fsync(fd) == 0;
  }
};

}  // namespace

const Platform& systemPlatform() {
  static const LinuxPlatform platform;
  return platform;
}

}  // namespace talmor
