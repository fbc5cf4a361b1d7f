/*
 * Reads the entry names of a ZIP file straight from its central directory and decodes them to
 * UTF-8, in step with the entries of an already open libzip archive. ZipNames::read looks for an
 * end record from the back of the file; directoryAt turns a candidate into a Directory,
 * readDirectory walks its records, and sameEntries accepts them only if they match the archive. A
 * candidate that fails any of these steps is passed over for the next one. The file is read
 * through FileReader's single window, so a view into it has to be used or copied before the next
 * at() call.
 */
#include "core/zip_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/utf8.h"

namespace talmor {
namespace {

// Code page 437 as ZIP readers show it: the IBM PC's glyphs, also for the control bytes.
constexpr std::array<char16_t, 32> kLowGlyphs = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t kDeleteGlyph = 0x2302;
constexpr std::array<char16_t, 128> kHighGlyphs = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes 0x20 to 0x7E stand for themselves; 0x80 takes entry 0 of kHighGlyphs and 0xFF entry 127. A
// zero byte does not get here, since decodeZipName turns such names away first.
char32_t cp437(unsigned char byte) {
  if (byte < 0x20) return kLowGlyphs[byte];
  if (byte == 0x7F) return kDeleteGlyph;
  if (byte >= 0x80) return kHighGlyphs[byte - 0x80];
  return byte;
}

bool validUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    Utf8Step step = nextUtf8(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

// The CRC-32 that ZIP uses, low bit first. Each table entry is the result of eight single-bit
// steps for one byte value, so the loop below handles a byte per lookup. The table is built once,
// at the first call. Empty input gives 0.
uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> made{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Little-endian: the bytes 34 12 give 0x1234. The unsigned casts keep a byte of 0x80 or more from
// spreading its sign over the upper bits. Nothing checks the range here: the caller makes sure
// that the bytes read lie within the view, and the same holds for le32 and le64.
uint16_t le16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}
uint32_t le32(std::string_view bytes, size_t at) {
  // Widened before the shift: a uint16_t would be promoted to a signed int, and the upper half
  // could run into its sign bit.
  return static_cast<uint32_t>(le16(bytes, at)) | static_cast<uint32_t>(le16(bytes, at + 2)) << 16;
}
uint64_t le64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(le32(bytes, at)) | static_cast<uint64_t>(le32(bytes, at + 4)) << 32;
}

constexpr std::string_view kEndSignature("PK\x05\x06", 4);
constexpr std::string_view kEnd64LocatorSignature("PK\x06\x07", 4);
constexpr std::string_view kEnd64Signature("PK\x06\x06", 4);
constexpr std::string_view kEntrySignature("PK\x01\x02", 4);
// These lengths cover the fixed part of each record; names, extra fields and comments follow it.
constexpr size_t kEndLength = 22;
constexpr size_t kEnd64LocatorLength = 20;
constexpr size_t kEnd64Length = 56;
constexpr size_t kEntryLength = 46;
// A comment's length is stored in 16 bits.
constexpr size_t kLongestComment = 65535;
constexpr uint16_t kUtf8Flag = 0x0800;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;

// Reads a file through a window, for the sequential walk over a central directory.
class FileReader {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }

  // `length` bytes at `offset`, valid until the next call; nothing past the end of the file.
  std::optional<std::string_view> at(uint64_t offset, size_t length) {
    // The offset is checked first, so that the subtraction cannot wrap; past this line `offset +
    // length` is at most size_ and cannot overflow either.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    if (offset < start_ || offset + length > start_ + window_.size()) {
      // A miss reads from the requested offset on, at least kWindow bytes where the file has them,
      // so a walk over many small records seldom calls pread. A request longer than the window
      // enlarges it.
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(std::max<size_t>(length, kWindow), size_ - offset));
      window_.resize(want);
      size_t done = 0;
      while (done < want) {
        ssize_t got = ::pread(fd_, window_.data() + done, want - done,
                              static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means that the file has become shorter than size_. The half-filled window is
        // emptied, so that later requests do not take its bytes for file content.
        if (got <= 0) {
          window_.clear();
          return std::nullopt;
        }
        done += static_cast<size_t>(got);
      }
      start_ = offset;
    }
    return std::string_view(window_).substr(static_cast<size_t>(offset - start_), length);
  }

 private:
  static constexpr size_t kWindow = 256 * 1024;
  int fd_;
  uint64_t size_;
  std::string window_;
  uint64_t start_ = 0;
};

struct Record {
  // Empty when the stored name cannot be decoded; the record still counts, so that positions keep
  // matching the archive's indexes.
  std::optional<std::string> name;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
};

// The numbers as an end record states them, unchecked until readDirectory holds them against the
// file.
struct Directory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The central directory that the end record at `end` describes, with the zip64 end record
// when the end record points to one.
std::optional<Directory> directoryAt(FileReader& file, uint64_t end) {
  std::optional<std::string_view> record = file.at(end, kEndLength);
  if (!record) return std::nullopt;
  // Copied out before the next at() call, which may replace the window that `record` points into.
  // The end record stores the size (at 12) ahead of the offset (at 16), hence the crossed order.
  Directory directory{le16(*record, 10), le32(*record, 16), le32(*record, 12)};
  // The locator sits directly before the end record; with fewer than 20 bytes there, the plain
  // numbers stand.
  if (end < kEnd64LocatorLength) return directory;
  std::optional<std::string_view> locator = file.at(end - kEnd64LocatorLength, kEnd64LocatorLength);
  if (!locator || !locator->starts_with(kEnd64LocatorSignature)) return directory;
  const uint64_t end64 = le64(*locator, 8);
  std::optional<std::string_view> record64 = file.at(end64, kEnd64Length);
  // Once a locator is found the plain numbers may be mere placeholders, so a bad zip64 record
  // rejects the candidate instead of falling back on them.
  if (!record64 || !record64->starts_with(kEnd64Signature)) return std::nullopt;
  return Directory{le64(*record64, 32), le64(*record64, 48), le64(*record64, 40)};
}

// Fills in what the zip64 field holds (the sizes stored as 0xFFFFFFFF, in order) and finds a
// Unicode path field whose checksum matches the stored name.
void readExtraFields(std::string_view extra, std::string_view stored, uint32_t storedSize,
                     uint32_t storedCompressed, Record& record,
                     std::optional<std::string_view>& unicodePath) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = le16(extra, at);
    const size_t length = le16(extra, at + 2);
    // A field that claims more bytes than are left ends the walk; what earlier fields gave is
    // kept.
    if (at + 4 + length > extra.size()) return;
    std::string_view data = extra.substr(at + 4, length);
    if (id == kZip64Field) {
      size_t next = 0;
      // A value is present only if its 32-bit counterpart is all ones, so the compressed size
      // stands at byte 8 when both are marked and at byte 0 when it alone is.
      if (storedSize == 0xFFFFFFFFu && next + 8 <= data.size()) {
        record.size = le64(data, next);
        next += 8;
      }
      if (storedCompressed == 0xFFFFFFFFu && next + 8 <= data.size()) {
        record.compressedSize = le64(data, next);
      }
    } else if (id == kUnicodePathField && data.size() >= 5 && data[0] == 1 &&
               le32(data, 1) == crc32(stored)) {
      // The name follows a version byte and the four checksum bytes. The checksum ties it to the
      // stored name: if a tool renamed the entry but kept the old field, the two differ and the
      // field is ignored.
      unicodePath = data.substr(5);
    }
    at += 4 + length;
  }
}

std::optional<std::vector<Record>> readDirectory(FileReader& file, const Directory& directory,
                                                 uint64_t end) {
  // The directory must end at or before its end record. Since offset + size is then at most `end`,
  // the sums below cannot overflow.
  if (directory.offset > end || directory.size > end - directory.offset) return std::nullopt;
  // Each record takes at least its fixed part, which bounds the count before anything is kept.
  if (directory.entries > directory.size / kEntryLength) return std::nullopt;
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(directory.entries));
  uint64_t offset = directory.offset;
  const uint64_t limit = directory.offset + directory.size;
  for (uint64_t index = 0; index < directory.entries; ++index) {
    if (offset + kEntryLength > limit) return std::nullopt;
    std::optional<std::string_view> fixed = file.at(offset, kEntryLength);
    if (!fixed || !fixed->starts_with(kEntrySignature)) return std::nullopt;
    Record record;
    const uint16_t flags = le16(*fixed, 8);
    record.crc = le32(*fixed, 16);
    const uint32_t storedCompressed = le32(*fixed, 20);
    const uint32_t storedSize = le32(*fixed, 24);
    // Set before readExtraFields runs, which replaces only the sizes that a zip64 field carries.
    record.compressedSize = storedCompressed;
    record.size = storedSize;
    const size_t nameLength = le16(*fixed, 28);
    const size_t extraLength = le16(*fixed, 30);
    const size_t commentLength = le16(*fixed, 32);
    const uint64_t next = offset + kEntryLength + nameLength + extraLength + commentLength;
    // The name, extra fields and comment must also fit in the directory, or the next record would
    // be looked for outside it.
    if (next > limit) return std::nullopt;
    std::optional<std::string_view> variable =
        file.at(offset + kEntryLength, nameLength + extraLength);
    if (!variable) return std::nullopt;
    const std::string stored(variable->substr(0, nameLength));
    std::optional<std::string_view> unicodePath;
    readExtraFields(variable->substr(nameLength), stored, storedSize, storedCompressed, record,
                    unicodePath);
    // Decoded into a string of its own at once: unicodePath points into the window, which the next
    // record's at() may replace.
    record.name = decodeZipName(stored, (flags & kUtf8Flag) != 0, unicodePath);
    records.push_back(std::move(record));
    offset = next;
  }
  return records;
}

// Whether the records describe, in order, the entries that the reader has.
bool sameEntries(const std::vector<Record>& records, zip_t* archive) {
  // Equal counts come first, since the loop below asks the archive for each record's index.
  if (static_cast<zip_int64_t>(records.size()) != zip_get_num_entries(archive, 0)) return false;
  for (size_t index = 0; index < records.size(); ++index) {
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &status) != 0) return false;
    const Record& record = records[index];
    // libzip marks in `valid` which fields it filled in; one that is not marked counts as a
    // mismatch.
    if (!(status.valid & ZIP_STAT_SIZE) || status.size != record.size ||
        !(status.valid & ZIP_STAT_COMP_SIZE) || status.comp_size != record.compressedSize ||
        !(status.valid & ZIP_STAT_CRC) || status.crc != record.crc) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Picks the name's source in a fixed order: the Unicode path, the stored bytes as UTF-8 if
// flagged, plain ASCII as it is, then code page 437. A source that is chosen but not valid UTF-8
// gives no name, rather than passing to the next one.
std::optional<std::string> decodeZipName(std::string_view stored, bool utf8Flag,
                                         std::optional<std::string_view> unicodePath) {
  // The length is given because a view made from "\0" alone would be empty, and find() would then
  // match in every name.
  const std::string_view nul("\0", 1);
  if (stored.find(nul) != std::string_view::npos) return std::nullopt;
  if (unicodePath) {
    if (unicodePath->find(nul) != std::string_view::npos || !validUtf8(*unicodePath)) {
      return std::nullopt;
    }
    return std::string(*unicodePath);
  }
  if (utf8Flag) {
    if (!validUtf8(stored)) return std::nullopt;
    return std::string(stored);
  }
  // Like other ZIP readers, a name of printable ASCII (tab and line ends allowed) is taken as
  // it is, and only any other name is converted byte by byte, control bytes included.
  const bool plainAscii = std::all_of(stored.begin(), stored.end(), [](unsigned char byte) {
    return (byte >= 0x20 && byte < 0x80) || byte == '\t' || byte == '\n' || byte == '\r';
  });
  if (plainAscii) return std::string(stored);
  std::string decoded;
  decoded.reserve(stored.size() * 2);
  // The whole name is converted, not just its high bytes: a tab that stays a tab in a plain ASCII
  // name becomes its kLowGlyphs entry once the name also holds a byte of 0x80 or more.
  for (unsigned char byte : stored) appendUtf8(decoded, cp437(byte));
  return decoded;
}

std::optional<ZipNames> ZipNames::read(const std::string& path, zip_t* archive) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status;
  std::optional<ZipNames> found;
  if (::fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(kEndLength)) {
    FileReader file(fd, static_cast<uint64_t>(status.st_size));
    // The end record lies within the last 64 KiB and 22 bytes (its comment may run up to the
    // end). An archive comment may itself hold the signature, so every place it occurs is
    // tried, from the end, until one describes the reader's entries.
    const uint64_t tailStart = file.size() - std::min<uint64_t>(file.size(), kEndLength + kLongestComment);
    std::optional<std::string_view> tailView = file.at(tailStart, file.size() - tailStart);
    // A copy, since directoryAt and readDirectory move the window while the search goes on.
    const std::string tail = tailView ? std::string(*tailView) : std::string();
    // Starts at the last place where a whole end record fits: a tail of 22 bytes is tried at 0
    // only, and a shorter one not at all.
    for (size_t at = tail.size() >= kEndLength ? tail.size() - kEndLength + 1 : 0; at-- > 0;) {
      if (tail.compare(at, kEndSignature.size(), kEndSignature) != 0) continue;
      const uint64_t end = tailStart + at;
      std::optional<Directory> directory = directoryAt(file, end);
      if (!directory) continue;
      std::optional<std::vector<Record>> records = readDirectory(file, *directory, end);
      // A signature inside a comment may even lead to a well-formed directory; only the comparison
      // with the archive settles which one libzip has read.
      if (!records || !sameEntries(*records, archive)) continue;
      ZipNames names;
      names.names_.reserve(records->size());
      for (Record& record : *records) names.names_.push_back(std::move(record.name));
      found = std::move(names);
      break;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace talmor
