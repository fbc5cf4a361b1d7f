#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmor {

/// The ready record of the update mirrors as the launcher holds it after reading ready.json:
/// the newest launcher version on offer and the digests of its packages.
struct readyInfo {
  int64_t version = 0;
  std::string sha256;       // top-level digest text; validated, not used on macOS
  std::string macosSha256;  // digest text of Talmor-macOS.zip; empty when none is offered
};

/// At most this many bytes of ready.json are read and parsed.
inline constexpr size_t kReadyReadLimit = 65536;

/// Validates the bytes of ready.json: one JSON object whose keys match in any letter case, with
/// "version" a positive integer and every non-empty digest a digest text. Fails with
/// "Неверный ready.json" or "Неверная контрольная сумма в ready.json".
Result<readyInfo> parseReady(std::string_view bytes);

/// Fetches ready.json from the update bases (15 seconds, the first 64 KiB) and parses it. The
/// texts of updateGet, a read error of the transport unchanged, or those of parseReady.
Result<readyInfo> fetchReady();

/// True exactly when `current` is positive, lower than the record's version, and
/// `platformDigest` is a digest text.
bool needUpdate(int64_t current, const readyInfo& record, std::string_view platformDigest);

}  // namespace talmor
