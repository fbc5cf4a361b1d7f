/*
 * Signs an application bundle in an order that matters: a new resource list is written outside the
 * bundle, Info.plist and that list are hashed, the executable is signed over both hashes, and the
 * list is moved into place last. The hash is taken from the temporary file, so its content must
 * stay the same until the commit.
 */
#include "codesign/bundle_signer.h"

#include <fcntl.h>

#include <array>

#include "codesign/code_resources.h"
#include "codesign/info_plist.h"
#include "codesign/macho_signer.h"
#include "core/digest.h"
#include "core/file_system.h"

namespace talmor {
namespace {

Result<Sha256Digest> digestOf(const std::string& path) {
  std::array<char, 1 << 16> block;
  Sha256Digest digest;
  Error read = hashFileAt(AT_FDCWD, path.c_str(), path, block.data(), block.size(), &digest);
  if (read.failed()) return read;
  return digest;
}

}  // namespace

Result<SignedBundle> signBundle(const std::string& bundle) {
  const std::string contents = joinPath(bundle, "Contents");
  const std::string infoPlist = joinPath(contents, "Info.plist");
  Result<std::string> identifier = infoPlistString(infoPlist, "CFBundleIdentifier");
  if (!identifier.ok()) return identifier.error();
  Result<std::string> executable = infoPlistString(infoPlist, "CFBundleExecutable");
  if (!executable.ok()) return executable.error();
  // An empty name would point at the MacOS folder itself, and one with a slash, such as
  // "../Resources/a", could lead out of it.
  if (executable.value().empty() || executable.value().find('/') != std::string::npos) {
    return Error(infoPlist + ": CFBundleExecutable должен быть именем файла в Contents/MacOS");
  }
  // Relative to Contents, the form in which writeCodeResources compares paths to leave the
  // executable out of its lists.
  const std::string relative = "MacOS/" + executable.value();

  Result<ResourceSeal> sealed = writeCodeResources(bundle, relative);
  if (!sealed.ok()) return sealed.error();
  ResourceSeal& seal = sealed.value();
  SealedParts parts{identifier.value(), {}, {}};
  Result<Sha256Digest> info = digestOf(infoPlist);
  if (!info.ok()) return info.error();
  parts.infoPlist = info.value();
  Result<Sha256Digest> resources = digestOf(seal.file.path());
  if (!resources.ok()) return resources.error();
  parts.codeResources = resources.value();
  // The new list takes its place only beside the signature that binds it.
  Error signedCode = signMachoExecutable(joinPath(contents, relative), parts, parentFolder(bundle));
  if (signedCode.failed()) return signedCode;
  const std::string folder = joinPath(contents, "_CodeSignature");
  const std::string target = joinPath(folder, "CodeResources");
  // When the list is unchanged the temporary file is not committed and goes away with `sealed`.
  if (!sameContents(seal.file.path(), target)) {
    Error made = makeFolders(folder, 0755);
    if (made.failed()) return made;
    Error placed = seal.file.commit(target);
    if (placed.failed()) return placed;
  }
  return SignedBundle{identifier.value(), seal.sealedFiles};
}

}  // namespace talmor
