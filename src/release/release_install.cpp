// Placeholder until release installation lands.
#include "release/release_install.h"

namespace talmor {

Error install(const std::string&, const Release&, bool) {
  return Error("install: not built yet");
}

}  // namespace talmor
