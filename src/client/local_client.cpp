// Placeholder until client verification lands.
#include "client/local_client.h"

namespace talmor {

Result<Command> localClient(const std::string&) { return Error("localClient: not built yet"); }

}  // namespace talmor
