#include "bundle_version.h"

#include <charconv>
#include <string_view>

#include "core/file_system.h"

namespace talmor::publish {
namespace {

constexpr size_t kPlistLimit = 1048576;
const std::string kNoVersion = std::string("В ") + kInfoPlist +
                               " нет CFBundleVersion: версию обновления взять неоткуда";

// The next tag at or after `at`, comments and declarations skipped: its text between "<" and
// ">", with `at` moved past it and `before` set to the text since the previous tag.
bool nextTag(std::string_view xml, size_t& at, std::string_view& tag, std::string_view& before) {
  while (true) {
    const size_t open = xml.find('<', at);
    if (open == std::string_view::npos) return false;
    if (xml.compare(open, 4, "<!--") == 0) {
      const size_t close = xml.find("-->", open + 4);
      if (close == std::string_view::npos) return false;
      at = close + 3;
      continue;
    }
    const size_t close = xml.find('>', open);
    if (close == std::string_view::npos) return false;
    before = xml.substr(at, open - at);
    tag = xml.substr(open + 1, close - open - 1);
    at = close + 1;
    if (!tag.empty() && (tag[0] == '?' || tag[0] == '!')) continue;
    return true;
  }
}

// The text of the <string> element that follows the top-level key CFBundleVersion.
Result<std::string> versionText(std::string_view xml) {
  size_t at = 0;
  int depth = 0;  // inside <plist>, 1 is the top-level dictionary
  bool keyFound = false;
  std::string_view tag, before, key;
  while (nextTag(xml, at, tag, before)) {
    const bool closing = tag.starts_with('/');
    const bool empty = tag.ends_with('/');
    const std::string_view name = tag.substr(closing ? 1 : 0, tag.find_first_of(" \t\r\n/", 1));
    if (name == "dict" || name == "array") {
      if (!empty) depth += closing ? -1 : 1;
      if (keyFound && !closing) return Error(kNoVersion);
      continue;
    }
    if (depth != 1) continue;
    if (closing && name == "key") {
      keyFound = before == "CFBundleVersion";
    } else if (closing && name == "string" && keyFound) {
      return std::string(before);
    } else if (!closing && keyFound && name != "string") {
      return Error(kNoVersion);
    }
  }
  return Error(kNoVersion);
}

}  // namespace

Result<int64_t> bundleVersion(const std::string& infoPlist) {
  if (!statFollow(infoPlist).ok()) {
    return Error(std::string("Нет ") + kInfoPlist + ": версию обновления взять неоткуда");
  }
  Result<std::string> xml = readFile(infoPlist, kPlistLimit);
  if (!xml.ok()) return xml.error();
  Result<std::string> text = versionText(xml.value());
  if (!text.ok()) return text.error();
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
