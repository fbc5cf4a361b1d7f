// Placeholder until relocated copy cleanup lands.
#include "update/moved_copy.h"

namespace talmor {

bool removeMovedOriginal(const std::string&, const std::string&) { return false; }

}  // namespace talmor
