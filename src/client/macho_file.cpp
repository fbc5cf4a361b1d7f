/*
 * Finds the CPU type of a Mach-O file of either word size and byte order, and returns it only
 * after the header and the load commands have proved to fit together. machoCpuType reads four
 * bytes, layoutOf turns them into a Layout, and that decides how long the header is and how its
 * numbers are decoded. checkLoadCommands carries on from the stream position the header read left
 * behind, so nothing may move the stream in between. A file too short for the magic is no Mach-O
 * file, while one that ends later is a damaged one.
 */
#include "client/macho_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/system_error.h"

namespace talmor {
namespace {

// The first four bytes of a file, read most significant first.
enum : uint32_t {
  // The magic is decoded before the byte order is known, so a little-endian file shows it
  // reversed: the bytes CF FA ED FE give 0xCFFAEDFE.
  kMagic32BigEndian = 0xFEEDFACE,
  kMagic32LittleEndian = 0xCEFAEDFE,
  kMagic64BigEndian = 0xFEEDFACF,
  kMagic64LittleEndian = 0xCFFAEDFE,
  kFatBigEndian = 0xCAFEBABE,
  kFatLittleEndian = 0xBEBAFECA,
  kFat64BigEndian = 0xCAFEBABF,
  kFat64LittleEndian = 0xBFBAFECA,
};

// The header fields after the magic: cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags;
// the 64-bit header adds one reserved field.
constexpr size_t kHeaderSize32 = 28;
// Also the size of the buffer in machoCpuType, which has to hold the longer of the two headers.
constexpr size_t kHeaderSize64 = 32;
constexpr size_t kLoadCommandHead = 8;  // cmd, cmdsize

struct Layout {
  bool is64;
  bool bigEndian;
};

// The header fields that the checks use, already decoded to host numbers.
struct MachHeader {
  uint32_t cpuType;
  uint32_t commandCount;
  uint32_t commandsSize;
};

// Each byte that is shifted is widened to unsigned first; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t decode32(const unsigned char* bytes, bool bigEndian) {
  if (bigEndian) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  }
  return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
}

// Closes the stream, and with it the descriptor underneath, when machoCpuType returns. Copying is
// deleted because two owners would close the same stream twice.
class OpenFile {
 public:
  explicit OpenFile(std::FILE* file) : file_(file) {}
  ~OpenFile() {
    if (file_) std::fclose(file_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// Reads the next `size` bytes: none when the file ends first, the system's error on a fault.
Result<bool> readNext(std::FILE* file, const std::string& path, unsigned char* into, size_t size) {
  size_t got = std::fread(into, 1, size, file);
  if (got == size) return true;
  // A short count alone does not tell the end of the file from a fault; ferror does.
  if (std::ferror(file)) return systemError("read", path, errno);
  return false;
}

Error damaged(const std::string& path, const char* why) {
  return Error(path + ": damaged Mach-O file (" + why + ")");
}

Error notSingleArchitecture(const std::string& path) {
  return Error(path + ": not a single-architecture Mach-O file");
}

Result<Layout> layoutOf(uint32_t magic, const std::string& path) {
  switch (magic) {
    case kMagic32BigEndian:
      return Layout{false, true};
    case kMagic32LittleEndian:
      return Layout{false, false};
    case kMagic64BigEndian:
      return Layout{true, true};
    case kMagic64LittleEndian:
      return Layout{true, false};
    default:
      // Universal files (any of the four fat magics) and everything else are refused alike.
      return notSingleArchitecture(path);
  }
}

// Walks the load commands one by one, reading only their heads and skipping their bodies, and
// checks that each is at least a head long, aligned to the word size and inside sizeofcmds.
Error checkLoadCommands(std::FILE* file, const std::string& path, const Layout& layout,
                        const MachHeader& header) {
  const uint64_t alignment = layout.is64 ? 8 : 4;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < header.commandCount; ++i) {
    // Both numbers count from the end of the header, and the head must fit before it is read.
    if (offset + kLoadCommandHead > header.commandsSize) {
      return damaged(path, "load commands run past sizeofcmds");
    }
    unsigned char head[kLoadCommandHead];
    Result<bool> read = readNext(file, path, head, sizeof head);
    if (!read.ok()) return read.error();
    if (!read.value()) return damaged(path, "load commands cut short");
    uint32_t size = decode32(head + 4, layout.bigEndian);
    // This also keeps the subtraction in the seek below from wrapping under zero.
    if (size < kLoadCommandHead || size % alignment != 0) {
      return damaged(path, "bad load command size");
    }
    if (offset + size > header.commandsSize) {
      return damaged(path, "load commands run past sizeofcmds");
    }
    // A seek beyond the end of a file succeeds, so it is the size checks that keep the walk inside
    // it.
    if (::fseeko(file, static_cast<off_t>(size - kLoadCommandHead), SEEK_CUR) != 0) {
      return systemError("seek", path, errno);
    }
    // With sizeofcmds 96, commands of 72 and 24 bytes bring the offset to 96; a third one would
    // then fail the first check of the loop.
    offset += size;
  }
  return Error::none();
}

}  // namespace

Result<uint32_t> machoCpuType(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return systemError("open", path, err);
  }
  OpenFile file(stream);
  struct stat status;
  if (::fstat(fd, &status) != 0) return systemError("stat", path, errno);
  // A folder can be opened for reading too, and the size used below means the content's length for
  // regular files.
  if (!S_ISREG(status.st_mode)) return notSingleArchitecture(path);

  unsigned char bytes[kHeaderSize64];
  Result<bool> read = readNext(file.get(), path, bytes, 4);
  if (!read.ok()) return read.error();
  if (!read.value()) return notSingleArchitecture(path);
  Result<Layout> layout = layoutOf(decode32(bytes, true), path);
  if (!layout.ok()) return layout.error();

  const size_t headerSize = layout.value().is64 ? kHeaderSize64 : kHeaderSize32;
  // Appended to the magic, so the field offsets below count from the start of the file. They are
  // the same for both word sizes, as the extra 64-bit field comes last.
  read = readNext(file.get(), path, bytes + 4, headerSize - 4);
  if (!read.ok()) return read.error();
  if (!read.value()) return damaged(path, "header cut short");
  bool bigEndian = layout.value().bigEndian;
  MachHeader header = {decode32(bytes + 4, bigEndian), decode32(bytes + 16, bigEndian),
                       decode32(bytes + 20, bigEndian)};

  if (headerSize + uint64_t(header.commandsSize) > uint64_t(status.st_size)) {
    return damaged(path, "sizeofcmds runs past the end of the file");
  }
  // Refuses an impossible count before the walk: 3 commands need at least 24 bytes, so a
  // sizeofcmds of 16 fails here.
  if (uint64_t(header.commandCount) * kLoadCommandHead > header.commandsSize) {
    return damaged(path, "more load commands than sizeofcmds holds");
  }
  Error commands = checkLoadCommands(file.get(), path, layout.value(), header);
  if (commands.failed()) return commands;
  return header.cpuType;
}

}  // namespace talmor
