#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/spool_file.h"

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
/// It holds one entry per file of a client of hundreds of thousands, so the entries are kept in
/// a spool file, appended as they are set (the digest as its 32 bytes; a digest of any other
/// form, which a file may hold and which is kept for writing back, as its text), and only a
/// look-up table of eight bytes a slot stands in memory. Entries that could not be kept are
/// left out: that too only costs hashing again. Its file, `sync-index.json`, is read and
/// written by index_format.h.
class LocalIndex {
 public:
  /// Spooled in the system's temporary folder.
  LocalIndex() = default;
  /// Spooled at `place` (see SpoolFile).
  explicit LocalIndex(SpoolPlace place) : spool_(std::move(place)) {}
  LocalIndex(LocalIndex&& other) noexcept;
  LocalIndex& operator=(LocalIndex&& other) noexcept;

  size_t size() const { return keys_; }
  size_t count(std::string_view key) const { return find(key).record == kNone ? 0 : 1; }

  /// What one task last read of the spool: a manifest and an index list their files in much
  /// the same order, so that look-ups one after another mostly find their entries in the
  /// block read for the one before. One per task.
  class Reader {
   public:
    Reader() = default;

   private:
    friend class LocalIndex;
    std::unique_ptr<char[]> block_;
    uint64_t start_ = 0;
    size_t length_ = 0;
  };

  /// Whether the entry under `key` holds exactly this size, time and digest. After
  /// shareLookUps(), look-ups may run on several tasks at once while one task sets entries,
  /// each task with a reader of its own.
  bool confirms(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest& hash,
                Reader* reader = nullptr) const;
  /// The entry under `key`; std::out_of_range when there is none.
  indexEntry at(std::string_view key) const;

  /// Adds or replaces the entry under `key`.
  void set(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest& hash);
  void set(std::string_view key, const indexEntry& entry);

  /// Every entry in ascending byte order of the keys; false when not every one of them could
  /// be read back from the spool.
  bool forEachInOrder(const std::function<void(std::string_view key, const indexEntry&)>& visit)
      const;
  bool operator==(const LocalIndex& other) const;

  /// Room for about `entries` keys in all without growing the look-up table.
  void reserve(size_t entries);
  /// Makes room for `newKeys` more keys and lets look-ups run on other tasks from now on: the
  /// table no longer grows (a key beyond that room is left out), and every entry set is
  /// written through at once.
  void shareLookUps(size_t newKeys);
  /// How many entries have been set. A look-up that started after this gave n saw the index as
  /// it stands as long as it still gives n.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  /// Adds an entry under a key greater than every key added before, while reading a stored
  /// index: no look-up is needed, and the table is only built when it is first used.
  void appendInOrder(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest* hash,
                     std::string_view text);

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  struct Found {
    size_t slot;      // the key's slot, or the free slot where it would go
    uint64_t record;  // where its entry starts in the spool, or kNone
  };
  struct Head;

  Found find(std::string_view key, Head* head = nullptr, Reader* reader = nullptr) const;
  const char* readRecord(uint64_t record, size_t size, char* scratch, Reader* reader) const;
  void ensureTable() const;
  void rebuild(size_t capacity) const;
  uint64_t appendRecord(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest* hash,
                        std::string_view text);
  void setRecord(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest* hash,
                 std::string_view text);
  bool live(std::string_view key, uint64_t record) const;

  SpoolFile spool_;
  // Open addressing; a slot holds 32 bits of the key's hash and (its record / 8) + 1,
  // or 0 when free. Built on first use after appendInOrder() (mutable for that alone).
  mutable std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  mutable size_t capacity_ = 0;
  mutable bool tableStale_ = false;
  size_t keys_ = 0;
  std::atomic<uint64_t> changes_{0};
  bool shared_ = false;
  // The spool's records up to sortedEnd_ are in strictly ascending order of their keys, the
  // last of them being lastKey_: writing them out in order needs no sorting.
  uint64_t sortedEnd_ = 0;
  std::string lastKey_;
};

/// The key of a manifest path: its Unicode simple lowercase form.
std::string indexKey(std::string_view manifestPath);

}  // namespace talmor
