/*
 * Collects from a 64-bit little-endian Mach-O file the facts that tell how it runs.
 * readMachoCommands checks the sizes in the header against the file's length, loads the whole
 * command area into one string and walks it command by command. Each command is copied out first,
 * so the offsets used inside the switch count from that command's start. The first command that
 * does not fit ends the walk with an error, and no partial result comes back.
 */
#include "client/macho_commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/system_error.h"

namespace talmor {
namespace {

constexpr uint32_t kMagic64 = 0xFEEDFACF;  // as read little-endian
constexpr size_t kHeaderSize = 32;
// More load commands than any linker writes; a larger size is taken for damage.
constexpr uint32_t kCommandsLimit = 16 << 20;

enum : uint32_t {
  kLoadDylib = 0xC,
  kCodeSignature = 0x1D,
  kLazyLoadDylib = 0x20,
  kBuildVersion = 0x32,
  kLoadWeakDylib = 0x80000018,
  kReexportDylib = 0x8000001F,
  kLoadUpwardDylib = 0x80000023,
};

// Puts the value together byte by byte, so the host's byte order and alignment do not matter.
// Nothing is checked here: the caller must know that four bytes from `offset` lie inside `bytes`.
uint32_t at32(const std::string& bytes, size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

Error damaged(const std::string& path, const char* why) {
  return Error(path + ": damaged Mach-O file (" + why + ")");
}

}  // namespace

// The upper 16 bits are the major number, the next 8 the minor, the last 8 the patch: 0x000A0F07
// gives "10.15.7" and 0x000B0000 gives "11.0".
std::string machoVersionText(uint32_t version) {
  std::string text = std::to_string(version >> 16) + "." + std::to_string(version >> 8 & 0xFF);
  if ((version & 0xFF) != 0) text += "." + std::to_string(version & 0xFF);
  return text;
}

Result<MachoCommands> readMachoCommands(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return systemError("open", path, errno);
  const uint64_t fileSize = static_cast<uint64_t>(file.tellg());
  file.seekg(0);
  std::string header(kHeaderSize, '\0');
  if (fileSize < kHeaderSize || !file.read(header.data(), kHeaderSize) ||
      at32(header, 0) != kMagic64) {
    return Error(path + ": not a 64-bit Mach-O file");
  }
  MachoCommands result;
  result.cpuType = at32(header, 4);
  result.fileType = at32(header, 12);
  const uint32_t count = at32(header, 16);
  const uint32_t size = at32(header, 20);
  // This also bounds the allocation below to 16 MiB.
  if (size > kCommandsLimit || kHeaderSize + uint64_t(size) > fileSize) {
    return damaged(path, "sizeofcmds runs past the end of the file");
  }
  std::string commands(size, '\0');
  if (!file.read(commands.data(), size)) return systemError("read", path, errno);

  size_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + 8 > size) return damaged(path, "load commands run past sizeofcmds");
    const uint32_t command = at32(commands, offset);
    const uint32_t commandSize = at32(commands, offset + 4);
    // A size of 0 would leave the walk on the same command, and one below 8 would not cover the
    // two fields just read.
    if (commandSize < 8 || commandSize % 8 != 0 || offset + commandSize > size) {
      return damaged(path, "bad load command size");
    }
    const std::string body = commands.substr(offset, commandSize);
    switch (command) {
      case kBuildVersion:
        if (commandSize < 24) return damaged(path, "short build version");
        result.platform = at32(body, 8);
        result.minimumVersion = machoVersionText(at32(body, 12));
        break;
      case kLoadDylib:
      case kLazyLoadDylib:
      case kLoadWeakDylib:
      case kReexportDylib:
      case kLoadUpwardDylib: {
        // A command too short for its 24 fixed bytes gets offset 0, which the next line refuses.
        const uint32_t name = commandSize >= 24 ? at32(body, 8) : 0;
        if (name < 24 || name >= commandSize) return damaged(path, "bad dylib name");
        // strnlen stops at the command's end when the name has no closing zero byte.
        result.dylibs.push_back(std::string(body.c_str() + name, strnlen(body.c_str() + name,
                                                                         commandSize - name)));
        break;
      }
      case kCodeSignature:
        if (commandSize < 16) return damaged(path, "short code signature command");
        // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass.
        if (uint64_t(at32(body, 8)) + at32(body, 12) > fileSize) {
          return damaged(path, "code signature runs past the end of the file");
        }
        result.codeSignature = at32(body, 12) > 0;
        break;
      default:
        break;
    }
    offset += commandSize;
  }
  return result;
}

}  // namespace talmor
