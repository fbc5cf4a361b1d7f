#pragma once

#include <string>

#include "core/digest.h"
#include "core/error.h"

namespace talmor {

/// What an ad hoc signature binds besides the executable's own pages.
struct SealedParts {
  /// The CodeDirectory's identifier: a bundle's CFBundleIdentifier.
  std::string identifier;
  /// SHA-256 of the bundle's Info.plist and of its _CodeSignature/CodeResources.
  Sha256Digest infoPlist;
  Sha256Digest codeResources;
};

/// Replaces the embedded signature of the 64-bit little-endian Mach-O executable at `path` by
/// the ad hoc signature `codesign --sign -` gives a bundle's executable: a SHA-256
/// CodeDirectory (4096-byte pages, every page up to the signature) for `parts.identifier`,
/// flagged ad hoc only, with special slots for Info.plist, the (empty) requirements and
/// CodeResources, followed by the empty requirements set and an empty CMS wrapper. The
/// signature keeps the place the linker reserved at the end of __LINKEDIT; LC_CODE_SIGNATURE
/// and __LINKEDIT grow or shrink with it. The file is rewritten in `scratchFolder` (on the same
/// file system: beside it, or beside the bundle that holds it) and renamed into place, so it is
/// either signed anew or untouched. The same input gives the same bytes, and a
/// file that already holds them is left as it is (its modification time too).
/// Fails with the system's error, or with "<path>: ..." naming what keeps the file from being
/// signed (not such a Mach-O file, damaged, no LC_CODE_SIGNATURE, a signature that is not the
/// end of the file).
Error signMachoExecutable(const std::string& path, const SealedParts& parts,
                          const std::string& scratchFolder);

}  // namespace talmor
