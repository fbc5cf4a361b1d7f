#include "platform/trust_settings.h"

#include <gtest/gtest.h>

namespace talmor {
namespace {

TEST(TrustSettingsTest, OnlyUnrestrictedRootTrustWithoutADenialMakesARoot) {
  const TrustSetting root{false, 1};
  const TrustSetting asRoot{false, 2};
  const TrustSetting deny{false, 3};
  const TrustSetting unspecified{false, 4};
  const TrustSetting invalid{false, 0};
  const TrustSetting sslOnlyRoot{true, 1};
  const TrustSetting restrictedDeny{true, 3};
  const struct {
    const char* what;
    std::vector<TrustSetting> settings;
    bool trusted;
  } cases[] = {
      {"no settings: always trust", {}, true},
      {"trust as root", {root}, true},
      {"trust as root, not self-signed", {asRoot}, true},
      {"result left out", {TrustSetting{}}, true},
      {"denied", {deny}, false},
      {"unspecified", {unspecified}, false},
      {"invalid", {invalid}, false},
      {"trusted for one policy only", {sslOnlyRoot}, false},
      {"one policy plus an unrestricted root", {sslOnlyRoot, root}, true},
      {"a root and a denial", {root, deny}, false},
      {"a root and a denial for one policy", {restrictedDeny, root}, false},
      {"unspecified then root", {unspecified, root}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trustedAsRoot(c.settings), c.trusted) << c.what;
  }
}

}  // namespace
}  // namespace talmor
