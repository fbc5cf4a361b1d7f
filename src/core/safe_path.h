#pragma once

#include <string_view>

namespace talmor {

/// True when `path`, a "/"-separated relative path from a manifest or an archive, is safe to
/// join to a local folder: not empty, at most 220 bytes, no backslash, ":" or NUL, and every
/// element non-empty and ending in neither "." nor a space. That also rules out "/a", ".", "..".
bool valid(std::string_view path);

}  // namespace talmor
