// Placeholder until the update channel lands.
#include "update/self_update.h"

namespace talmor {

SelfUpdateResult selfUpdate() { return {}; }

}  // namespace talmor
