// Placeholder until the manifest lands.
#include "sync/manifest.h"

namespace talmor {

Result<manifest> fetchManifest() { return Error("fetchManifest: not built yet"); }
Result<manifest> parseManifest(std::string_view) { return Error("Неверный список файлов"); }

}  // namespace talmor
