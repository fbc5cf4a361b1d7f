#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace talmor {

/// Seals the files of the application bundle at `bundle` as `codesign` does for a bundle's
/// resources: writes `Contents/_CodeSignature/CodeResources`, an XML property list whose
/// `files` (SHA-1, the resources older systems check) and `files2` (SHA-1 and SHA-256) list
/// every file under Contents that Apple's standard rules seal, and whose `rules` and `rules2`
/// are those rules. Never listed: Info.plist, the main executable (`executable`, relative to
/// Contents, which carries its own signature), `_CodeSignature/` and what the rules omit
/// (.DS_Store, PkgInfo). The file is written beside its place and renamed into it; the same
/// files give the same bytes. Returns the number of files in `files2`.
/// Fails with the system's error, or with a sentence naming a file the rules would want
/// signed as nested code (anything else in Contents/MacOS, Frameworks, PlugIns, ... or
/// directly in Contents), anything outside Contents, or anything not a regular file or folder.
Result<size_t> writeCodeResources(const std::string& bundle, const std::string& executable);

}  // namespace talmor
