#pragma once

#include <string>

#include "core/error.h"
#include "release/release_record.h"

namespace talmor {

/// Installs `release` into the install folder `dir`: cached archive, test extraction,
/// installed.json. For `play`, a successful installation ends in "Клиент требует Windows".
Error install(const std::string& dir, const Release& release, bool play);

}  // namespace talmor
