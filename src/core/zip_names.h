#pragma once

#include <zip.h>

#include <optional>
#include <string>
#include <vector>

namespace talmor {

/// The entry names of a ZIP archive, read from the stored bytes of its central directory
/// rather than from the archive reader, which turns a NUL byte in a name into a space.
///
/// A name is decoded by the format's rule: an Info-ZIP Unicode path field (0x7075) whose
/// checksum matches the stored name gives the name in UTF-8; otherwise an entry flagged UTF-8
/// (general-purpose bit 11) stores it in UTF-8; otherwise it is in code page 437. The stored
/// bytes are checked before any conversion: a NUL byte anywhere, or bytes that claim to be
/// UTF-8 and are not, leave the entry without a usable name.
class ZipNames {
 public:
  /// Reads the central directory of the file at `path` that `archive` has open, and makes
  /// sure it describes the same entries as the reader does (their number, and for each its
  /// sizes and CRC-32, in order). Nothing when it cannot be read or does not agree.
  static std::optional<ZipNames> read(const std::string& path, zip_t* archive);

  /// The UTF-8 name of entry `index`, or nothing when the entry has no usable name.
  const std::optional<std::string>& name(zip_uint64_t index) const { return names_.at(index); }

 private:
  std::vector<std::optional<std::string>> names_;
};

/// Decodes one stored entry name by the rule above; exposed for the tests.
std::optional<std::string> decodeZipName(std::string_view stored, bool utf8Flag,
                                         std::optional<std::string_view> unicodePath);

}  // namespace talmor
