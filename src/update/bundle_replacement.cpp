#include "update/bundle_replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "client/macho_file.h"
#include "core/disk_flush.h"
#include "core/file_system.h"
#include "core/retrying_removal.h"
#include "core/temp_file.h"
#include "platform/own_location.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "update/app_unpacker.h"
#include "update/verified_download.h"

namespace talmor {
namespace {

constexpr char kPackageName[] = "Talmor-macOS.zip";
constexpr char kBadPackage[] = "Неверный пакет обновления";
constexpr auto kRelaunchPause = std::chrono::milliseconds(700);

std::string oldBundlePath(const std::string& bundle) { return bundle + ".old"; }

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return Error::none();
}

// Removes the downloaded package on every way out of the update.
class PackageFile {
 public:
  explicit PackageFile(std::string path) : path_(std::move(path)) {}
  ~PackageFile() { ::unlink(path_.c_str()); }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Only a single-architecture arm64 file runs as the new launcher; a universal file is refused.
// Without an execute bit (the unpacker gives 0644 then) the relaunch could not start it, and
// the user would be left without a working launcher.
bool isArm64Executable(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 0111) == 0) {
    return false;
  }
  Result<uint32_t> cpu = machoCpuType(path);
  return cpu.ok() && cpu.value() == kCpuTypeArm64;
}

}  // namespace

SelfUpdateResult applyUpdate(const std::string& macosDigest) {
  const std::string bundle = bundlePath();
  if (bundle.empty()) return {};
  const std::string workFolder = parentFolder(bundle);

  Result<std::string> downloaded = downloadVerified(kPackageName, macosDigest, workFolder);
  if (!downloaded.ok()) return {false, downloaded.error()};
  PackageFile package(downloaded.value());

  // Declared after the package, so it goes first: the unpacked tree, then the package file.
  Result<TempFolder> unpacked = TempFolder::create(workFolder, kUpdateTempPrefix, 0700);
  if (!unpacked.ok()) return {false, unpacked.error()};
  Error unpackError = unpackApp(package.path(), unpacked.value().path());
  if (unpackError.failed()) return {false, unpackError};

  const std::string newBundle = joinPath(unpacked.value().path(), "Talmor.app");
  if (!isArm64Executable(joinPath(newBundle, "Contents/MacOS/Talmor"))) {
    return {false, Error(kBadPackage)};
  }
  platform().clearExtendedAttributes(newBundle);
  platform().signAdHoc(newBundle);
  // After the signing, which rewrites files of the bundle: every byte of the new bundle
  // reaches the disk before any rename names it the launcher.
  Error flushed = syncTree(newBundle, Flush::Ordered);
  if (flushed.failed()) return {false, flushed};

  const std::string old = oldBundlePath(bundle);
  removeAll(old);
  Error aside = renamePath(bundle, old);
  if (aside.failed()) return {false, aside};
  Error moved = renamePath(newBundle, bundle);
  if (moved.failed()) {
    renamePath(old, bundle);
    return {false, moved};
  }
  // The relaunched launcher removes the old bundle; by then the swap, and with the full flush
  // everything flushed before it, must have survived.
  Error swapped = syncFolder(workFolder, Flush::Durable);
  if (swapped.failed()) return {true, swapped};
  return {true, Error::none()};
}

Error restartSelf(const std::function<void()>& beforeRelaunch) {
  const std::string bundle = bundlePath();
  if (bundle.empty()) return Error("no bundle");
  if (beforeRelaunch) beforeRelaunch();
  // Gives what the caller stopped time to let go of the old bundle before the new one starts.
  std::this_thread::sleep_for(kRelaunchPause);
  endProcess(platform().openNewInstance(bundle, {"--updated"}).ok() ? 0 : 1);
}

void cleanupUpdate() {
  const std::string bundle = bundlePath();
  if (bundle.empty()) return;
  std::thread([old = oldBundlePath(bundle)] { removeLater(old, true); }).detach();
}

}  // namespace talmor
