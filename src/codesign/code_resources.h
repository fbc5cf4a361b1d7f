#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/temp_file.h"

namespace talmor {

/// The seal `codesign` gives a bundle's resources: `Contents/_CodeSignature/CodeResources`, an
/// XML property list whose `files` (SHA-1, the resources older systems check) and `files2`
/// (SHA-1 and SHA-256) list every file under Contents that Apple's standard rules seal, and
/// whose `rules` and `rules2` are those rules. Never listed: Info.plist, the main executable
/// (`executable`, relative to Contents, which carries its own signature), `_CodeSignature/`
/// and what the rules omit (.DS_Store, PkgInfo). The same files give the same bytes.
struct ResourceSeal {
  /// The list, written and flushed to a temporary file beside the bundle but not yet in place:
  /// the caller commits it to `Contents/_CodeSignature/CodeResources` once the executable's
  /// signature binds it, and it is removed if it never is.
  TempFile file;
  size_t sealedFiles = 0;  // the files listed in `files2`
};

/// Writes the ResourceSeal of the bundle at `bundle`. Fails with the system's error, or with
/// a sentence naming a file the rules would want signed as nested code (anything else in
/// Contents/MacOS, Frameworks, PlugIns, ... or directly in Contents), anything outside
/// Contents, or anything not a regular file or folder.
Result<ResourceSeal> writeCodeResources(const std::string& bundle, const std::string& executable);

}  // namespace talmor
