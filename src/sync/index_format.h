#pragma once

#include <cstdint>
#include <string>

#include "sync/local_index.h"

namespace talmor {

// The file `sync-index.json`: one JSON object of the index's keys, each entry {"s":..,"m":..,
// "h":..}. The index itself is a cache, so nothing here ever fails: what cannot be read or
// written only costs hashing again.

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

/// No index of ours is longer: the index of the largest manifest the pass reads, in the form
/// writeLocalIndex() gives, is at most about six times that manifest (a '<', '>' or '&' of a
/// path takes six bytes), and a longer file would only cost its reading.
inline constexpr int64_t kLongestIndexFile = 256 << 20;

/// readLocalIndex(), and whether the file is already in the form writeLocalIndex() gives. The
/// file in that form is read in pieces as it streams in; any other is read whole. A file that
/// is not a regular one, is longer than kLongestIndexFile or cannot be read gives an empty
/// index, as a missing one does. The entries are spooled beside the file, under the name of a
/// pass's temporary files.
StoredIndex loadLocalIndex(const std::string& path);

/// The index as compact JSON: members in ascending byte order of their names, each entry as
/// {"s":..,"m":..,"h":..}, "<", ">", "&" escaped, no final line feed.
std::string encodeLocalIndex(const LocalIndex& index);

/// Writes the encoded index to `path` through a temporary file beside it and one rename (mode
/// 0600), so that a kill never leaves half an index; the text is written as it is encoded,
/// never held whole. An index whose entries cannot all be read back leaves the file as it is.
/// Failures are ignored: a lost index only costs time on the next pass.
void writeLocalIndex(const std::string& path, const LocalIndex& index);

}  // namespace talmor
