#pragma once

#include <string>
#include <vector>

namespace talmor {

/// The update bases, each ending in "/updates/", derived afresh from the build settings: one
/// for each mirror base of syncBases that ends in "/client/", in their order; none at all when
/// the mirrors need credentials (syncAuth set).
std::vector<std::string> updateBases();

}  // namespace talmor
