#include "client/check_arch.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "client/macho_file.h"
#include "platform/platform.h"

namespace talmor {
namespace {

constexpr int64_t kLowestMajorVersion = 26;

// The decimal number before the first "." of the version text (the whole text without one):
// an optional sign and digits, nothing else; none when it is not such a number.
std::optional<int64_t> majorVersion(const std::string& version) {
  std::string text = version.substr(0, version.find('.'));
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.erase(0, 1);
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

Error checkCpuType(const std::string& executable) {
  Result<uint32_t> cpuType = machoCpuType(executable);
  if (!cpuType.ok()) return Error("Некорректный файл клиента");
  if (cpuType.value() != kCpuTypeArm64) {
    return Error("Требуется Mac с процессором Apple (M1 и новее)");
  }
  return Error::none();
}

Error checkArch(const std::string& executable) {
  Error cpu = checkCpuType(executable);
  if (cpu.failed()) return cpu;
  // A version that cannot be read or understood does not stop the game.
  std::optional<std::string> version = platform().osProductVersion();
  if (!version) return Error::none();
  std::optional<int64_t> major = majorVersion(*version);
  if (major && *major < kLowestMajorVersion) {
    return Error("Нужна macOS 26 или новее (сейчас " + *version +
                 "). Обновите систему в Настройках.");
  }
  return Error::none();
}

}  // namespace talmor
