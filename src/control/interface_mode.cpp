// Placeholder until the control interface lands.
#include "control/interface_mode.h"

namespace talmor {

Error runInterface() { return Error("interface mode: not built yet"); }

}  // namespace talmor
