#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace talmor {

/// Receives one complete line of text at a time; calls never overlap.
using Reporter = std::function<void(const std::string& line)>;

/// The outcome of a pass: files downloaded, and the first error (absent on success).
struct SyncResult {
  int64_t count = 0;
  Error error;
};

/// One synchronisation pass of the client folder <root>/DaZedi against the mirrors' manifest.
SyncResult syncClient(const std::string& root, const Reporter& report);

}  // namespace talmor
