// Placeholder until the status probe lands.
#include "client/server_status.h"

namespace talmor {

Result<std::string> serverStatus() { return Error("serverStatus: not built yet"); }

}  // namespace talmor
