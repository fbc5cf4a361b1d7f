#pragma once

#include <string>

#include "core/error.h"

namespace talmor::publish {

/// Whether launchers could start the client in `clientFolder` once they have it: the
/// launcher's own checks of a client folder (checkClientFolder, its sentence unchanged after
/// "Лаунчер не запустит клиент: "), then an execute bit on the executable, which the manifest
/// hands on to launchers as "x". A client folder that only holds the client one level down is
/// named in the sentence.
Error checkStartableClient(const std::string& clientFolder);

}  // namespace talmor::publish
