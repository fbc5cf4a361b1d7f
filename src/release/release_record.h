#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor {

/// The signed release record.
struct Release {
  int64_t Version = 0;
  std::string SHA256;
  std::string Entry;
  std::string News;

  friend bool operator==(const Release&, const Release&) = default;
};

/// Fetches release.json from releaseBase and verifies it against releaseKey.
Result<Release> latest();

}  // namespace talmor
