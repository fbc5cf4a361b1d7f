// Writes arbitrary bytes to a file and signs it ad hoc. A file the signer refuses must be left
// as it was, with one of the signer's texts naming it; a file it signs must still read as a
// Mach-O file with its signature at the end, and signing it again must change no byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/macho_commands.h"
#include "codesign/macho_signer.h"
#include "core/file_system.h"
#include "scratch_file.h"

namespace {

using talmor::fuzz::require;

const std::string& scratchFile() { return talmor::fuzz::scratchFile("Talmor"); }

std::string contentOf(const std::string& path) {
  talmor::Result<std::string> read = talmor::readFile(path);
  require(read.ok());
  return read.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchFile();
  const std::string input(reinterpret_cast<const char*>(data), size);
  require(!talmor::writeFile(path, input, 0700).failed());
  const talmor::SealedParts parts{"invalid.talmor.fuzz", {}, {}};
  talmor::Error signedOnce = talmor::signMachoExecutable(path, parts, talmor::parentFolder(path));
  if (signedOnce.failed()) {
    require(signedOnce.text().compare(0, path.size() + 2, path + ": ") == 0);
    require(contentOf(path) == input);
    return 0;
  }
  talmor::Result<talmor::MachoCommands> commands = talmor::readMachoCommands(path);
  require(commands.ok() && commands.value().codeSignature);
  const std::string once = contentOf(path);
  require(talmor::signMachoExecutable(path, parts, talmor::parentFolder(path)).ok());
  require(contentOf(path) == once);
  return 0;
}
