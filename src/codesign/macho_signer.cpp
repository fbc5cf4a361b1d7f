#include "codesign/macho_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"

namespace talmor {
namespace {

// The Mach-O header and load commands, little-endian as arm64 and x86-64 write them.
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kCommandsLimit = 16 << 20;
constexpr uint32_t kSegment64 = 0x19;
constexpr uint32_t kCodeSignature = 0x1D;
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kCpuArm64 = 0x0100000C;

// The signature's blobs, big-endian.
constexpr uint32_t kSuperBlobMagic = 0xFADE0CC0;
constexpr uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr uint32_t kRequirementsMagic = 0xFADE0C01;
constexpr uint32_t kBlobWrapperMagic = 0xFADE0B01;
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotRequirements = 2;
constexpr uint32_t kSlotSignature = 0x10000;
// The CodeDirectory version that carries the executable segment's place.
constexpr uint32_t kCodeDirectoryVersion = 0x20400;
constexpr uint32_t kFlagAdhoc = 0x2;
constexpr uint64_t kExecSegMainBinary = 0x1;
constexpr uint8_t kHashSha256 = 2;
constexpr size_t kHashSize = 32;
constexpr uint8_t kPageShift = 12;
constexpr uint64_t kPage = uint64_t(1) << kPageShift;

// Sizes of the fixed parts: the SuperBlob head with its three index entries, the CodeDirectory
// head up to the identifier (all fields of version 0x20400), the empty requirements set (magic,
// length, count) and the empty CMS wrapper (magic, length).
constexpr uint32_t kBlobCount = 3;
constexpr size_t kSuperBlobHead = 12 + 8 * kBlobCount;
constexpr size_t kCodeDirectoryHead = 88;
constexpr size_t kRequirementsSize = 12;
constexpr size_t kWrapperSize = 8;
// Special slots, counted back from the code hashes: 1 Info.plist, 2 requirements,
// 3 CodeResources.
constexpr uint32_t kSpecialSlots = 3;
// The signature's place and size stay multiples of this, as the linkers keep them.
constexpr uint64_t kSignatureAlignment = 16;

uint32_t little32(const std::string& bytes, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t little64(const std::string& bytes, size_t at) {
  return uint64_t(little32(bytes, at)) | uint64_t(little32(bytes, at + 4)) << 32;
}

void setLittle(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void putBig(std::string& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t roundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Where the parts the signature touches stand in the file.
struct Layout {
  uint32_t fileType = 0;
  uint32_t cpuType = 0;
  size_t signatureCommand = 0;  // offsets of the commands within the head
  size_t linkeditCommand = 0;
  uint64_t signatureOffset = 0;
  uint64_t signatureSize = 0;
  uint64_t linkeditFileOffset = 0;
  uint64_t linkeditFileSize = 0;
  uint64_t textFileOffset = 0;
  uint64_t textFileSize = 0;
};

Error damaged(const std::string& path, const std::string& why) {
  return Error(path + ": повреждённый Mach-O файл (" + why + ")");
}

Error readAt(int fd, const std::string& path, char* into, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) return damaged(path, "файл короче своих команд");
    into += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Error::none();
}

Error writeAt(int fd, const std::string& path, const std::string& data, uint64_t offset) {
  const char* from = data.data();
  size_t size = data.size();
  while (size > 0) {
    ssize_t n = ::pwrite(fd, from, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    from += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Error::none();
}

// Reads the header and load commands of the file open as `fd`.
Result<std::string> readHead(int fd, const std::string& path, uint64_t fileSize) {
  std::string head(kHeaderSize, '\0');
  if (fileSize < kHeaderSize) return Error(path + ": не 64-битный Mach-O файл");
  Error read = readAt(fd, path, head.data(), kHeaderSize, 0);
  if (read.failed()) return read;
  if (little32(head, 0) != kMagic64) return Error(path + ": не 64-битный Mach-O файл");
  const uint32_t commandsSize = little32(head, 20);
  if (commandsSize > kCommandsLimit || kHeaderSize + uint64_t(commandsSize) > fileSize) {
    return damaged(path, "команды выходят за конец файла");
  }
  head.resize(kHeaderSize + commandsSize);
  read = readAt(fd, path, head.data() + kHeaderSize, commandsSize, kHeaderSize);
  if (read.failed()) return read;
  return head;
}

Result<Layout> findLayout(const std::string& head, const std::string& path, uint64_t fileSize) {
  Layout layout;
  layout.cpuType = little32(head, 4);
  layout.fileType = little32(head, 12);
  const uint32_t count = little32(head, 16);
  bool text = false;
  bool linkedit = false;
  uint64_t linkeditAddress = 0;
  uint64_t highestAddress = 0;
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 8 > head.size()) return damaged(path, "команды выходят за sizeofcmds");
    const uint32_t command = little32(head, at);
    const uint32_t size = little32(head, at + 4);
    if (size < 8 || size % 8 != 0 || at + size > head.size()) {
      return damaged(path, "неверный размер команды");
    }
    if (command == kSegment64 && size >= 72) {
      const std::string name(head.c_str() + at + 8, strnlen(head.c_str() + at + 8, 16));
      const uint64_t address = little64(head, at + 24);
      highestAddress = std::max(highestAddress, address);
      if (name == "__TEXT") {
        text = true;
        layout.textFileOffset = little64(head, at + 40);
        layout.textFileSize = little64(head, at + 48);
      } else if (name == "__LINKEDIT") {
        linkedit = true;
        layout.linkeditCommand = at;
        linkeditAddress = address;
        layout.linkeditFileOffset = little64(head, at + 40);
        layout.linkeditFileSize = little64(head, at + 48);
      }
    } else if (command == kCodeSignature && size >= 16) {
      layout.signatureCommand = at;
      layout.signatureOffset = little32(head, at + 8);
      layout.signatureSize = little32(head, at + 12);
    }
    at += size;
  }
  if (layout.signatureCommand == 0) {
    return Error(path + ": нет LC_CODE_SIGNATURE, места для подписи компоновщик не оставил");
  }
  if (!text || !linkedit) return damaged(path, "нет сегмента __TEXT или __LINKEDIT");
  // The signature must be the file's and __LINKEDIT's last bytes, and __LINKEDIT the last
  // segment in memory, so that it can grow or shrink without moving anything else.
  const bool last = layout.signatureOffset + layout.signatureSize == fileSize &&
                    layout.linkeditFileOffset + layout.linkeditFileSize == fileSize &&
                    layout.linkeditFileOffset <= layout.signatureOffset &&
                    layout.signatureOffset >= head.size() &&
                    layout.signatureOffset % kSignatureAlignment == 0 &&
                    linkeditAddress == highestAddress;
  if (!last)
    return Error(path + ": подпись не в конце __LINKEDIT и файла, такой файл не подписать");
  return layout;
}

std::string requirementsBlob() {
  std::string blob;
  putBig(blob, kRequirementsMagic, 4);
  putBig(blob, kRequirementsSize, 4);
  putBig(blob, 0, 4);
  return blob;
}

std::string digestBytes(const Sha256Digest& digest) {
  return std::string(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size());
}

// The signature's bytes before the code hashes: the SuperBlob head and the CodeDirectory up to
// its special slots.
std::string signatureHead(const Layout& layout, const SealedParts& parts, uint64_t codeSlots,
                          uint64_t superBlobSize) {
  const uint64_t identifierSize = parts.identifier.size() + 1;
  const uint64_t hashOffset = kCodeDirectoryHead + identifierSize + kSpecialSlots * kHashSize;
  const uint64_t directorySize = hashOffset + codeSlots * kHashSize;
  std::string out;
  putBig(out, kSuperBlobMagic, 4);
  putBig(out, superBlobSize, 4);
  putBig(out, kBlobCount, 4);
  putBig(out, kSlotCodeDirectory, 4);
  putBig(out, kSuperBlobHead, 4);
  putBig(out, kSlotRequirements, 4);
  putBig(out, kSuperBlobHead + directorySize, 4);
  putBig(out, kSlotSignature, 4);
  putBig(out, kSuperBlobHead + directorySize + kRequirementsSize, 4);

  putBig(out, kCodeDirectoryMagic, 4);
  putBig(out, directorySize, 4);
  putBig(out, kCodeDirectoryVersion, 4);
  putBig(out, kFlagAdhoc, 4);
  putBig(out, hashOffset, 4);
  putBig(out, kCodeDirectoryHead, 4);  // the identifier follows the head
  putBig(out, kSpecialSlots, 4);
  putBig(out, codeSlots, 4);
  putBig(out, layout.signatureOffset, 4);  // the code limit
  out.push_back(static_cast<char>(kHashSize));
  out.push_back(static_cast<char>(kHashSha256));
  out.push_back(0);  // platform
  out.push_back(static_cast<char>(kPageShift));
  putBig(out, 0, 4);  // spare
  putBig(out, 0, 4);  // no scatter vector
  putBig(out, 0, 4);  // no team identifier
  putBig(out, 0, 4);  // spare
  putBig(out, 0, 8);  // the 32-bit code limit suffices
  putBig(out, layout.textFileOffset, 8);
  putBig(out, layout.textFileSize, 8);
  putBig(out, layout.fileType == kFileTypeExecute ? kExecSegMainBinary : 0, 8);
  out += parts.identifier;
  out.push_back('\0');
  out += digestBytes(parts.codeResources);
  out += digestBytes(sha256Of(requirementsBlob()));
  out += digestBytes(parts.infoPlist);
  return out;
}

// Copies the code (everything before the signature, `head` in place of the file's own) to
// `out`, and writes the hash of each page to its slot at `hashesAt`.
Error copyAndHashPages(int source, const std::string& path, const std::string& head, TempFile& out,
                       uint64_t codeLimit, uint64_t hashesAt) {
  std::vector<char> page(kPage);
  uint64_t slot = 0;
  for (uint64_t at = 0; at < codeLimit; at += kPage, ++slot) {
    const size_t size = static_cast<size_t>(std::min(kPage, codeLimit - at));
    Error read = readAt(source, path, page.data(), size, at);
    if (read.failed()) return read;
    if (at < head.size()) {
      std::memcpy(page.data(), head.data() + at, std::min<size_t>(size, head.size() - at));
    }
    Error written = out.write(page.data(), size);
    if (written.failed()) return written;
    const std::string hash = digestBytes(sha256Of(std::string_view(page.data(), size)));
    written = writeAt(out.fd(), out.path(), hash, hashesAt + slot * kHashSize);
    if (written.failed()) return written;
  }
  return Error::none();
}

class OpenFd {
 public:
  explicit OpenFd(int fd) : fd_(fd) {}
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Error signMachoExecutable(const std::string& path, const SealedParts& parts,
                          const std::string& scratchFolder) {
  if (parts.identifier.empty() || parts.identifier.find('\0') != std::string::npos) {
    return Error(path + ": пустой или неверный идентификатор подписи");
  }
  OpenFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return systemError("open", path, errno);
  struct stat status;
  if (::fstat(source.get(), &status) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(status.st_mode)) return Error(path + ": не 64-битный Mach-O файл");
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  Result<std::string> read = readHead(source.get(), path, fileSize);
  if (!read.ok()) return read.error();
  std::string head = std::move(read).value();
  Result<Layout> found = findLayout(head, path, fileSize);
  if (!found.ok()) return found.error();
  const Layout& layout = found.value();

  const uint64_t codeSlots = roundUp(layout.signatureOffset, kPage) / kPage;
  const uint64_t headSize =
      kSuperBlobHead + kCodeDirectoryHead + parts.identifier.size() + 1 + kSpecialSlots * kHashSize;
  const uint64_t superBlobSize =
      headSize + codeSlots * kHashSize + kRequirementsSize + kWrapperSize;
  const uint64_t signatureSize = roundUp(superBlobSize, kSignatureAlignment);
  const uint64_t fileEnd = layout.signatureOffset + signatureSize;
  if (fileEnd > UINT32_MAX) return Error(path + ": файл слишком велик для подписи");

  // The sizes the new signature gives LC_CODE_SIGNATURE and __LINKEDIT, in the head the page
  // hashes cover.
  const uint64_t segmentPage = layout.cpuType == kCpuArm64 ? 0x4000 : 0x1000;
  const uint64_t linkeditSize = fileEnd - layout.linkeditFileOffset;
  setLittle(head, layout.signatureCommand + 12, signatureSize, 4);
  setLittle(head, layout.linkeditCommand + 32, roundUp(linkeditSize, segmentPage), 8);
  setLittle(head, layout.linkeditCommand + 48, linkeditSize, 8);

  Result<TempFile> made = TempFile::create(scratchFolder, ".talmor-sign-", status.st_mode & 0777);
  if (!made.ok()) return made.error();
  TempFile& out = made.value();
  // Every byte of the signature not written below (the alignment's tail) reads as zero.
  if (::ftruncate(out.fd(), static_cast<off_t>(fileEnd)) != 0) {
    return systemError("truncate", out.path(), errno);
  }
  const uint64_t hashesAt = layout.signatureOffset + headSize;
  Error copied = copyAndHashPages(source.get(), path, head, out, layout.signatureOffset, hashesAt);
  if (copied.failed()) return copied;
  Error written =
      writeAt(out.fd(), out.path(), signatureHead(layout, parts, codeSlots, superBlobSize),
              layout.signatureOffset);
  if (written.failed()) return written;
  std::string tail = requirementsBlob();
  putBig(tail, kBlobWrapperMagic, 4);
  putBig(tail, kWrapperSize, 4);
  written = writeAt(out.fd(), out.path(), tail, hashesAt + codeSlots * kHashSize);
  if (written.failed()) return written;
  // A file signed so before keeps its place, and its time, untouched.
  if (sameContents(out.path(), path)) return Error::none();
  if (::fsync(out.fd()) != 0) return systemError("fsync", out.path(), errno);
  return out.commit(path);
}

}  // namespace talmor
