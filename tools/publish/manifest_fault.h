#pragma once

#include <string>
#include <string_view>

namespace talmor::publish {

/// Why a launcher refuses the manifest `body` (the bytes it read, at most 32 MiB; `cut` when the
/// reply went on beyond them), told as precisely as the document allows: not a JSON object, a
/// member of the wrong type, no entries, or the first entry that breaks a rule, with its
/// number and path. Only for a body that parseManifest refused; the verdict stays with it.
std::string manifestFault(std::string_view body, bool cut);

}  // namespace talmor::publish
