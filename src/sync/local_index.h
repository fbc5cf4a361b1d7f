#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"

namespace talmor {

/// What a pass last confirmed about one file of the client folder.
struct indexEntry {
  int64_t Size = 0;   // bytes
  int64_t MTime = 0;  // modification time, nanoseconds since the Unix epoch
  std::string Hash;   // digest text of the content
  bool operator==(const indexEntry&) const = default;
};

/// The local index: a cache of confirmed files under their lowercased manifest paths. Entries
/// are only added or replaced; losing the index only costs hashing every file again.
///
/// Packed, as it holds one entry per file of a client of hundreds of thousands: an entry costs
/// its key's bytes and about 80 more, the digest held as its 32 bytes (a digest of any other
/// form, which a file may hold and which is kept for writing back, as text on the side).
/// Look-ups may run on several tasks at once while nothing changes the index.
class LocalIndex {
 public:
  LocalIndex() = default;
  LocalIndex(LocalIndex&&) noexcept = default;
  LocalIndex& operator=(LocalIndex&&) noexcept = default;

  size_t size() const { return records_.size(); }
  size_t count(std::string_view key) const { return find(key) == kNone ? 0 : 1; }

  /// Whether the entry under `key` holds exactly this size, time and digest.
  bool confirms(std::string_view key, int64_t size, int64_t mtime,
                const Sha256Digest& hash) const;
  /// The entry under `key`; std::out_of_range when there is none.
  indexEntry at(std::string_view key) const;

  /// Adds or replaces the entry under `key`.
  void set(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest& hash);
  void set(std::string_view key, const indexEntry& entry);

  /// Every entry in ascending byte order of the keys.
  void forEachInOrder(const std::function<void(std::string_view key, const indexEntry&)>& visit)
      const;
  bool operator==(const LocalIndex& other) const;

  /// Room for about `entries` entries without growing the look-up table.
  void reserve(size_t entries);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Record {
    const char* key;
    uint32_t keyLength;
    uint32_t text;  // 0: the digest is `hash`; else 1 + its place among texts_
    int64_t size;
    int64_t mtime;
    Sha256Digest hash;
  };
  uint32_t find(std::string_view key) const;
  std::string_view keyOf(const Record& record) const { return {record.key, record.keyLength}; }
  indexEntry entryOf(const Record& record) const;
  Record& slotFor(std::string_view key);
  void grow();
  std::vector<uint32_t> inOrder() const;

  std::deque<Record> records_;
  std::vector<std::unique_ptr<char[]>> keyChunks_;  // keys, packed; chunks never move
  char* nextKey_ = nullptr;
  size_t chunkLeft_ = 0;
  std::vector<std::string> texts_;
  std::vector<uint32_t> table_;  // open addressing: 1 + record number, 0 for a free slot
};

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

/// readLocalIndex(), and whether the file is already in the form writeLocalIndex() gives. The
/// file in that form is read in pieces as it streams in; any other is read whole.
StoredIndex loadLocalIndex(const std::string& path);

/// The index as compact JSON: members in ascending byte order of their names, each entry as
/// {"s":..,"m":..,"h":..}, "<", ">", "&" escaped, no final line feed.
std::string encodeLocalIndex(const LocalIndex& index);

/// Writes the encoded index to `path` through a temporary file beside it and one rename (mode
/// 0600), so that a kill never leaves half an index; the text is written as it is encoded,
/// never held whole. Failures are ignored: a lost index only costs time on the next pass.
void writeLocalIndex(const std::string& path, const LocalIndex& index);

}  // namespace talmor
