// Placeholder until the game folder lands.
#include "client/game_root.h"

namespace talmor {

FixedRoot fixedRoot() { return {}; }
Result<std::string> gameRoot() { return Error("gameRoot: not built yet"); }

}  // namespace talmor
