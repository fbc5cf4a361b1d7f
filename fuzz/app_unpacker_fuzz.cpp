// Unpacks arbitrary archive bytes as a launcher package into an emptied folder. Whatever the
// bytes, nothing may appear beside that folder, nothing inside it may be a link or lead out of
// it, only the bundle folder may be made, and every folder and file gets the package's modes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "unpack_check.h"
#include "update/app_unpacker.h"

namespace {

using talmor::fuzz::require;

talmor::fuzz::UnpackScratch& scratch() {
  static talmor::fuzz::UnpackScratch instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch().prepare(data, size);
  talmor::Error error = talmor::unpackApp(scratch().archive(), scratch().dest());
  scratch().checkNothingBeside();
  scratch().walkDest(talmor::fuzz::checkAppUnpacked);
  if (error.failed()) require(talmor::fuzz::appUnpackText(error.text(), scratch()));
  return 0;
}
