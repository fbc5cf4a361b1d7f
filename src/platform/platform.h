#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmor {

/// The system's trusted certificates: a folder of subject-hash links (OpenSSL's CApath
/// layout), from which a TLS handshake loads only the certificates its chain needs, or one PEM
/// bundle (CAfile), which is parsed whole.
struct TrustedCertificates {
  enum class Form { HashedFolder, Bundle };
  Form form = Form::HashedFolder;
  std::string path;
};

/// How far a flush must go. Ordered: what was written reaches the disk before anything written
/// after the flush, which is all a rename that publishes a file needs (its data before its
/// name). Durable: the result itself survives a power cut once the flush returns, which is
/// needed before something that cannot be undone, such as removing the old copy it replaces.
enum class Flush { Ordered, Durable };

/// Everything the launcher asks of the operating system that differs between macOS and the
/// stand-in used elsewhere. One implementation per system (platform_darwin, platform_linux), both
/// on PosixPlatform, which answers what the two share;
/// tests install a fake with ScopedPlatform.
class Platform {
 public:
  virtual ~Platform() = default;

  /// The user's home folder; "$HOME is not defined" when it is unset or empty.
  virtual Result<std::string> homeFolder() const = 0;
  /// The per-user configuration folder (<home>/Library/Application Support on macOS).
  virtual Result<std::string> configFolder() const = 0;
  /// The per-user cache folder (<home>/Library/Caches on macOS).
  virtual Result<std::string> cacheFolder() const = 0;

  /// The path the running executable was started from, taken at start (with its links
  /// resolved where the system can), possibly relative; none when the system reports nothing.
  virtual std::optional<std::string> executablePath() const = 0;
  /// The working folder the process had at start; none when it was unreadable.
  virtual std::optional<std::string> startWorkingFolder() const = 0;

  /// The system value kern.osproductversion (such as "26.0"); none when it cannot be read.
  virtual std::optional<std::string> osProductVersion() const = 0;

  /// Browser executables to try for the app window, in order, given the home folder (which may
  /// be empty): every Chromium-family browser in every application folder.
  virtual std::vector<std::string> browserCandidates(const std::string& home) const = 0;
  /// The command that opens a URL in the default browser, looked up through PATH.
  virtual std::string defaultBrowserCommand() const = 0;

  /// Where the system keeps the certificates TLS trusts, in a form OpenSSL reads; none where
  /// the TLS library's own default trust store is to be used.
  virtual std::optional<TrustedCertificates> trustedCertificates() const = 0;
  /// Further root certificates the system trusts for TLS beyond trustedCertificates() (on macOS
  /// those of the keychains), each in DER form; none where there are no others. Read once per
  /// trust store built, so it may be slow.
  virtual std::vector<std::string> trustedRootsDer() const = 0;

  /// Nanoseconds from an arbitrary origin on a clock that runs only while the system is awake:
  /// time the machine spent asleep is not counted.
  virtual int64_t awakeNanos() const = 0;

  /// Flushes the open file or folder `fd` to the disk as far as `strength` asks; false with
  /// errno set when the system reports a failure.
  virtual bool flush(int fd, Flush strength) const = 0;

  /// Removes every extended attribute of `bundle` and of everything in it, the download
  /// quarantine among them, and waits for that. Whether it worked is not told: an update goes
  /// on either way.
  virtual void clearExtendedAttributes(const std::string& bundle) const = 0;
  /// Replaces the signature of `bundle` and of everything nested in it by an ad hoc one, and
  /// waits for that; whether it worked is not told either.
  virtual void signAdHoc(const std::string& bundle) const = 0;
  /// Starts a new instance of the application `bundle` with the arguments `args`, without
  /// waiting for it; the system's error when it cannot be started.
  virtual Error openNewInstance(const std::string& bundle,
                                const std::vector<std::string>& args) const = 0;
};

/// The active platform.
const Platform& platform();

/// The real platform of this system.
const Platform& systemPlatform();

/// Counts the changes of the active platform, so that what was derived from one can tell.
uint64_t platformGeneration();

/// Replaces the active platform for the lifetime of this object (tests).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const Platform& replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  const Platform* previous_;
};

/// Records the start-up working folder; called once at start, before any task.
void recordStartWorkingFolder();

/// Browser names tried for the app window, in order.
const std::vector<std::string>& browserNames();

/// The `.app` executable paths for every browser in both application folders ("/Applications",
/// then "<home>/Applications"), browser by browser. Shared by both systems.
std::vector<std::string> appBundleBrowserPaths(const std::string& home);

}  // namespace talmor
