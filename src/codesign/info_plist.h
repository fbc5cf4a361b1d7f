#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// The text of the string `key` in the top-level dictionary of the XML property list at `path`
/// (a bundle's Info.plist), entities resolved. Keys of nested dictionaries are not looked at.
/// Fails with the system's error when the file cannot be read, with "<path>: не XML-список
/// свойств" for a binary or malformed list and with "<path>: нет строки <key>" when the key is
/// missing or holds no string.
Result<std::string> infoPlistString(const std::string& path, const std::string& key);

}  // namespace talmor
