#pragma once

#include <string>
#include <vector>

namespace talmor {

/// The root certificates the keychains trust for TLS, each in DER form, read through
/// Security.framework, which is loaded at run time; none when it cannot be loaded. macOS only.
std::vector<std::string> keychainRootsDer();

}  // namespace talmor
