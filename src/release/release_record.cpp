// Placeholder until the signed release channel lands.
#include "release/release_record.h"

namespace talmor {

Result<Release> latest() { return Error("Канал обновлений ещё не подключён"); }

}  // namespace talmor
