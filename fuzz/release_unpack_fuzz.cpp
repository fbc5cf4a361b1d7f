// Test-unpacks arbitrary archive bytes as a release archive into an emptied folder. Whatever
// the bytes, nothing may appear beside that folder, nothing inside it may be a link or lead out
// of it, folders and files get the install folder's private modes, and success means the entry
// executable is there as a regular file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "release/release_unpack.h"
#include "unpack_check.h"

namespace {

using talmor::fuzz::require;

constexpr char kEntry[] = "bin/Game.exe";

talmor::fuzz::UnpackScratch& scratch() {
  static talmor::fuzz::UnpackScratch instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch().prepare(data, size);
  talmor::Error error = talmor::unpack(scratch().archive(), scratch().dest(), kEntry);
  scratch().checkNothingBeside();
  scratch().walkDest(talmor::fuzz::checkReleaseUnpacked);
  if (error.failed()) {
    require(!error.text().empty());
  } else {
    struct stat status;
    const std::string entry = scratch().dest() + "/" + kEntry;
    require(::lstat(entry.c_str(), &status) == 0 && S_ISREG(status.st_mode));
  }
  return 0;
}
