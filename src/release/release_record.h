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

/// Downloads release.json (at most 1 MiB) from releaseBase and verifies it against releaseKey,
/// afresh on every call; nothing is cached. Success gives the verified record. Failures: the
/// texts of fetch (among them "Канал обновлений ещё не подключён" while releaseBase is empty),
/// and "Неверная подпись или формат обновления" for everything verify refuses, a releaseKey
/// that is not the hex text of 32 bytes included.
Result<Release> latest();

}  // namespace talmor
