#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_report.h"

namespace talmor::publish {

/// What one mirror base serves, as far as launchers choose between the bases by it.
struct BaseFindings {
  std::string base;          // ".../client/"
  std::string manifestUrl;
  bool listed = false;       // the manifest answered and decoded
  std::string manifestDigest;  // SHA-256 of its bytes
  int64_t manifestVersion = 0;
  std::string readyUrl;      // empty: the update is not asked for (credentials)
  bool ready = false;        // ready.json answered and decoded
  int64_t readyVersion = 0;
  std::string packageDigest;
};

/// The line that names what a base serves: the manifest's version and digest and, when asked
/// for, ready.json's version.
std::string findingsLine(const BaseFindings& found);

/// Launchers take whichever base answers, so every base must serve the same: each base whose
/// manifest differs from the newest one (the highest version, the first base in order among
/// equals), or which lacks a manifest or a ready.json that another base has, or announces an
/// older update, is a fault at its URL that says which base it lags behind or lacks what of.
void compareBases(const std::vector<BaseFindings>& bases, CheckReport& report);

}  // namespace talmor::publish
