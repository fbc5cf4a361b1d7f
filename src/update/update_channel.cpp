#include "update/update_channel.h"

#include <string_view>

#include "core/settings.h"

namespace talmor {
namespace {

constexpr std::string_view kMirrorSuffix = "/client/";
constexpr std::string_view kClientFolder = "client/";
constexpr std::string_view kUpdatesFolder = "updates/";

}  // namespace

std::vector<std::string> updateBases() {
  std::vector<std::string> bases;
  const Settings& active = settings();
  // A launcher whose mirrors need credentials never updates itself.
  if (!active.syncAuth.empty() || active.syncBases.empty()) return bases;
  std::string_view rest = active.syncBases;
  for (;;) {
    const size_t bar = rest.find('|');
    const std::string_view item = rest.substr(0, bar);
    if (item.ends_with(kMirrorSuffix)) {
      bases.push_back(std::string(item.substr(0, item.size() - kClientFolder.size())) +
                      std::string(kUpdatesFolder));
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return bases;
}

}  // namespace talmor
