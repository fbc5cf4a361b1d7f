#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talmor {

/// What a pass last confirmed about one file of the client folder.
struct indexEntry {
  int64_t Size = 0;   // bytes
  int64_t MTime = 0;  // modification time, nanoseconds since the Unix epoch
  std::string Hash;   // digest text of the content
};

/// The local index: a cache of confirmed files under their lowercased manifest paths. Entries
/// are only added or replaced; losing the index only costs hashing every file again.
using LocalIndex = std::unordered_map<std::string, indexEntry>;

/// The key of a manifest path: its Unicode simple lowercase form.
std::string indexKey(std::string_view manifestPath);

/// Reads the index file at `path`. A missing or unreadable file, invalid JSON or a value that
/// is not an object gives an empty index; a member that cannot be read as an entry is left
/// out and the others are kept. Never fails.
LocalIndex readLocalIndex(const std::string& path);

/// An index as read from its file.
struct StoredIndex {
  LocalIndex entries;
  /// The file holds exactly encodeLocalIndex(entries): writing the entries back unchanged
  /// would rewrite the same bytes.
  bool upToDate = false;
};

/// readLocalIndex(), and whether the file is already in the form writeLocalIndex() gives.
StoredIndex loadLocalIndex(const std::string& path);

/// The index as compact JSON: members in ascending byte order of their names, each entry as
/// {"s":..,"m":..,"h":..}, "<", ">", "&" escaped, no final line feed.
std::string encodeLocalIndex(const LocalIndex& index);

/// Writes the encoded index to `path` through a temporary file beside it and one rename (mode
/// 0600), so that a kill never leaves half an index. Failures are ignored: a lost index only
/// costs time on the next pass.
void writeLocalIndex(const std::string& path, const LocalIndex& index);

}  // namespace talmor
