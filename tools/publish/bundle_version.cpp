#include "bundle_version.h"

#include <charconv>

#include "codesign/info_plist.h"
#include "core/file_system.h"

namespace talmor::publish {
namespace {

const std::string kNoVersion = std::string("В ") + kInfoPlist +
                               " нет CFBundleVersion: версию обновления взять неоткуда";

}  // namespace

Result<int64_t> bundleVersion(const std::string& infoPlist) {
  if (!statFollow(infoPlist).ok()) {
    return Error(std::string("Нет ") + kInfoPlist + ": версию обновления взять неоткуда");
  }
  // A list that does not read, or has no such string at its top, gives no version either way.
  Result<std::string> text = infoPlistString(infoPlist, "CFBundleVersion");
  if (!text.ok()) return Error(kNoVersion);
  int64_t version = 0;
  const std::string& digits = text.value();
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version, 10);
  if (error != std::errc() || end != digits.data() + digits.size() || version <= 0) {
    return Error("CFBundleVersion в " + std::string(kInfoPlist) + " — «" + digits +
                 "», а лаунчеры сравнивают версии как целые числа больше нуля");
  }
  return version;
}

}  // namespace talmor::publish
