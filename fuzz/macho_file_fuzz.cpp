// Writes arbitrary bytes to a file and reads its CPU type with the Mach-O reader. Whatever it
// accepts must start with a single-architecture magic and carry that CPU type in its header;
// whatever it refuses gets one of the reader's own texts naming the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/macho_file.h"
#include "core/file_system.h"
#include "scratch_file.h"

namespace {

using talmor::fuzz::require;

const std::string& scratchFile() { return talmor::fuzz::scratchFile("Main"); }

uint32_t decode32(const uint8_t* bytes, bool bigEndian) {
  if (bigEndian) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  }
  return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchFile();
  require(!talmor::writeFile(path, std::string(reinterpret_cast<const char*>(data), size), 0600)
               .failed());
  talmor::Result<uint32_t> cpuType = talmor::machoCpuType(path);
  if (!cpuType.ok()) {
    const std::string text = cpuType.error().text();
    require(text == path + ": not a single-architecture Mach-O file" ||
            startsWith(text, path + ": damaged Mach-O file (") || startsWith(text, "read "));
    return 0;
  }
  require(size >= 28);
  const uint32_t magic = decode32(data, true);
  const bool bigEndian = magic == 0xFEEDFACE || magic == 0xFEEDFACF;
  require(bigEndian || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE);
  require(cpuType.value() == decode32(data + 4, bigEndian));
  return 0;
}
