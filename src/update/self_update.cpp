#include "update/self_update.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/run_state.h"
#include "core/settings.h"
#include "sync/progress_state.h"
#include "update/bundle_replacement.h"
#include "update/ready_record.h"
#include "update/update_channel.h"

namespace talmor {
namespace {

constexpr char kCheckingPhase[] = "Проверка версии лаунчера";

// launcherVersion as a base-10 signed 64-bit number other than 0 (a negative one counts too);
// none when it is anything else.
std::optional<int64_t> ownVersion() {
  const std::string& text = settings().launcherVersion;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // A leading "+" is a sign like "-"; from_chars takes only the latter.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++begin;
  int64_t value = 0;
  const auto [stop, failure] = std::from_chars(begin, end, value, 10);
  if (failure != std::errc() || stop != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace

SelfUpdateResult selfUpdate() {
  // None of these skips sends a request or touches the progress record.
  if (runState().updated || !settings().isPersonal() || updateBases().empty()) return {};
  const std::optional<int64_t> current = ownVersion();
  if (!current) return {};

  progressState().setPhase(kCheckingPhase);
  Result<readyInfo> record = fetchReady();
  if (!record.ok()) return {false, record.error()};
  if (!needUpdate(*current, record.value(), record.value().macosSha256)) return {};
  return applyUpdate(record.value().macosSha256);
}

}  // namespace talmor
