#pragma once

#include <cstdint>
#include <vector>

namespace talmor {

/// One of the trust settings a keychain keeps for a certificate in the user's or the
/// administrator's domain.
struct TrustSetting {
  /// The setting names a policy or a program it is limited to.
  bool restricted = false;
  /// Its result (kSecTrustSettingsResult): 1 trust as root, 2 trust as a root though not
  /// self-signed, 3 deny, 4 unspecified, 0 invalid; 1 when the setting leaves it out.
  int32_t result = 1;
};

/// Whether a certificate with these settings counts as a trusted root for TLS: no setting
/// denies it, and either there is none (the keychain's way of saying "always trust") or one,
/// limited to no policy and no program, makes it a root. Trust limited to some policy or some
/// program is left to the system's own checks.
bool trustedAsRoot(const std::vector<TrustSetting>& settings);

}  // namespace talmor
