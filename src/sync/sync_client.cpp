// Placeholder until the synchronisation pass lands.
#include "sync/sync_client.h"

namespace talmor {

SyncResult syncClient(const std::string&, const Reporter&) {
  return {0, Error("syncClient: not built yet")};
}

}  // namespace talmor
