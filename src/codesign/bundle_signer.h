#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace talmor {

/// What signBundle sealed.
struct SignedBundle {
  std::string identifier;  // CFBundleIdentifier, the signature's identifier
  size_t sealedFiles = 0;  // files listed in CodeResources' files2
};

/// Signs the application bundle at `bundle` ad hoc, the way `codesign --sign -` does on a Mac:
/// seals its resources in Contents/_CodeSignature/CodeResources (writeCodeResources), then
/// signs the executable named by Info.plist's CFBundleExecutable under Contents/MacOS for the
/// identifier CFBundleIdentifier, binding Info.plist and CodeResources (signMachoExecutable).
/// Signing a bundle again that nothing changed in since leaves every file and folder as it is.
/// The new files are written beside the bundle first. Fails with the
/// first failure of those steps or of reading Info.plist; the executable and CodeResources
/// keep what they held then.
Result<SignedBundle> signBundle(const std::string& bundle);

}  // namespace talmor
