/*
 * Reduces a certificate's settings to one answer: a denial ends the scan at once, while a grant is
 * only remembered until the end.
 */
#include "platform/trust_settings.h"

namespace talmor {
namespace {

constexpr int32_t kTrustRoot = 1;
constexpr int32_t kTrustAsRoot = 2;
constexpr int32_t kDeny = 3;

}  // namespace

bool trustedAsRoot(const std::vector<TrustSetting>& settings) {
  bool root = settings.empty();
  for (const TrustSetting& setting : settings) {
    // Tested before `restricted`, so even a denial limited to one policy overrides an earlier
    // grant.
    if (setting.result == kDeny) return false;
    if (!setting.restricted && (setting.result == kTrustRoot || setting.result == kTrustAsRoot)) {
      root = true;
    }
  }
  return root;
}

}  // namespace talmor
