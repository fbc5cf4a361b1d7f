// Placeholder until bundle replacement lands.
#include "update/bundle_replacement.h"

namespace talmor {

Result<std::string> selfPath() { return Error("selfPath: not built yet"); }
std::string bundlePath() { return ""; }
Error restartSelf() { return Error("no bundle"); }
void cleanupUpdate() {}
void removeLater(const std::string&, bool) {}

}  // namespace talmor
