#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talmor {

/// One file of the mirrors' manifest.
struct manifestFile {
  std::string Path;   // relative to the client folder, "/"-separated, safe
  int64_t Size = 0;   // 0 to 8 GiB
  std::string Hash;   // digest text
  bool Keep = false;  // an existing file is never compared or replaced
  bool Exec = false;  // a downloaded copy gets mode 0700
};

struct manifest {
  int64_t Version = 0;
  std::vector<manifestFile> Files;
};

/// Fetches the manifest from the mirrors and validates every entry; "Неверный список файлов"
/// for any flaw of the document, mirror errors unchanged.
Result<manifest> fetchManifest();

/// Decodes and validates a manifest body (the first JSON value of `body`).
Result<manifest> parseManifest(std::string_view body);

}  // namespace talmor
