/*
 * Judges a launcher package by unpacking it and inspecting the bundle inside. checkPackage runs
 * the steps in order and stops at the first failure: unpacking, the executable's rules, then the
 * version. The latter two can also be called alone on files already on disk.
 */
#include "package_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "bundle_version.h"
#include "client/macho_file.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "update/app_unpacker.h"

namespace talmor::publish {

Error checkBundleExecutable(const std::string& path, const std::string& shown) {
  struct stat status;
  // lstat does not follow links, so a symbolic link in the executable's place is refused below as
  // not a regular file.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Error(shown + " не найден: лаунчеру нечего запускать");
    return systemError("lstat", path, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return Error(shown + " не обычный файл: лаунчер такой пакет не примет");
  }
  Result<uint32_t> cpu = machoCpuType(path);
  if (!cpu.ok()) return Error(shown + " лаунчер не примет: " + cpu.error().text());
  if (cpu.value() != kCpuTypeArm64) {
    return Error(shown + " собран не для arm64: лаунчер такой пакет не примет");
  }
  // Without an execute bit the swapped-in bundle could not be started again.
  if ((status.st_mode & 0111) == 0) {
    return Error(shown + " без права на запуск (chmod +x): лаунчер такой пакет не примет");
  }
  return Error::none();
}

Error checkVersionAgrees(const std::string& bundle, int64_t announced) {
  Result<int64_t> own = bundleVersion(joinPath(bundle, kInfoPlist));
  if (!own.ok()) return own.error();
  // Equality is required, so a bundle newer than announced fails just like an older one.
  if (own.value() == announced) return Error::none();
  return Error("В ready.json версия " + std::to_string(announced) + ", а CFBundleVersion в " +
               kInfoPlist + " пакета — " + std::to_string(own.value()) +
               ": лаунчеры версии " + std::to_string(own.value()) +
               " находили бы это обновление при каждом запуске");
}

Error checkPackage(const std::string& package, const std::string& scratchParent,
                   int64_t announced) {
  // Owns the unpacked files, so both checks below must finish before it goes out of scope.
  Result<TempFolder> scratch = TempFolder::create(scratchParent, ".publish-check-", 0700);
  if (!scratch.ok()) return scratch.error();
  Error unpacked = unpackApp(package, scratch.value().path());
  if (unpacked.failed()) return Error("Пакет не пройдёт проверку лаунчера: " + unpacked.text());
  Error runnable = checkBundleExecutable(joinPath(scratch.value().path(), kBundleExecutable),
                                         std::string(kBundleExecutable) + " в пакете");
  if (runnable.failed()) return runnable;
  return checkVersionAgrees(joinPath(scratch.value().path(), "Talmor.app"), announced);
}

}  // namespace talmor::publish
