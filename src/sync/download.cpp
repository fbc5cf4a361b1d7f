// Placeholder until object downloads land.
#include "sync/download.h"

namespace talmor {

Error download(const std::string&, const manifestFile&) {
  return Error("download: not built yet");
}

}  // namespace talmor
