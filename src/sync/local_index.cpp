/*
 * Keeps size, time and digest by key: the records lie in an append-only spool, and memory holds a
 * hash table whose 64-bit slots name them. Setting a key appends a record and then points the
 * key's slot at it, so a replaced record stays in the spool with no slot naming it. find() probes
 * the table and compares keys in the spool, while forEachInOrder() walks the spool and passes over
 * replaced records. Entries appended in order leave the table unbuilt until something needs it.
 * shareLookUps() has to run before other tasks look up, because it may still replace the table.
 */
#include "sync/local_index.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/spool_sort.h"
#include "core/unicode_case.h"

namespace talmor {
namespace {

// 4 + 4 + 8 + 8 + 32 bytes, the fields that RecordHead::encode() lays down.
constexpr size_t kHeadSize = 56;
// One below the 32-bit maximum, because a slot stores the record number plus one.
constexpr uint64_t kLargestRecordNumber = UINT32_MAX - 1;
constexpr size_t kReadAheadBlock = 16384;

// Folds the hash to 32 bits. Tags are kept in memory only, so rebuild() can compute them again
// from the spooled keys.
uint32_t tagOf(std::string_view key) {
  const uint64_t hash = std::hash<std::string_view>()(key);
  return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}
// Scales the tag to 0..capacity-1 without a division: tag 0x80000000 with capacity 16 gives slot
// 8.
size_t homeOf(uint32_t tag, size_t capacity) {
  return static_cast<size_t>((static_cast<uint64_t>(tag) * capacity) >> 32);
}
// Tag above, record number plus one below, so that 0 can mean an empty slot. Offset 64 is stored
// as 9, and recordOf() turns it back: (9 - 1) * 8 = 64.
uint64_t slotValue(uint32_t tag, uint64_t record) {
  return (static_cast<uint64_t>(tag) << 32) | (record / 8 + 1);
}
uint64_t recordOf(uint64_t slot) { return ((slot & UINT32_MAX) - 1) * 8; }
size_t paddedSize(size_t size) { return (size + 7) & ~size_t{7}; }
// Keeps the table under three quarters full: 100 keys get 134 slots. Probing ends only at an empty
// slot or a match, so at least one slot must stay empty.
size_t capacityFor(size_t keys) { return std::max<size_t>(16, keys + keys / 3 + 1); }

// An entry in the spool: this head of kHeadSize bytes, the key, the digest's text when it is
// not a digest, and zeros up to the next multiple of eight, so that a slot can name a record
// by a 32-bit number.
struct RecordHead {
  uint32_t keyLength = 0;
  uint32_t textField = 0;  // 0: the digest is `digest`; else 1 + the bytes of its text
  int64_t size = 0;
  int64_t mtime = 0;
  Sha256Digest digest;

  bool hasText() const { return textField != 0; }
  // An empty text is stored as 1, which keeps it apart from 0, a real digest.
  size_t textLength() const { return hasText() ? textField - 1 : 0; }
  size_t recordSize() const { return paddedSize(kHeadSize + keyLength + textLength()); }

  void encode(char* bytes) const {
    std::memcpy(bytes, &keyLength, 4);
    std::memcpy(bytes + 4, &textField, 4);
    std::memcpy(bytes + 8, &size, 8);
    std::memcpy(bytes + 16, &mtime, 8);
    std::memcpy(bytes + 24, digest.bytes.data(), 32);
  }
  static RecordHead decode(const char* bytes) {
    RecordHead head;
    std::memcpy(&head.keyLength, bytes, 4);
    std::memcpy(&head.textField, bytes + 4, 4);
    std::memcpy(&head.size, bytes + 8, 8);
    std::memcpy(&head.mtime, bytes + 16, 8);
    std::memcpy(head.digest.bytes.data(), bytes + 24, 32);
    return head;
  }
};

// The view points into `record` and lasts no longer than that buffer.
std::string_view keyOf(const char* record) {
  uint32_t keyLength = 0;
  std::memcpy(&keyLength, record, 4);
  return {record + kHeadSize, keyLength};
}
size_t recordSizeOf(const char* head) { return RecordHead::decode(head).recordSize(); }
constexpr SpoolRecordLayout kRecordLayout{kHeadSize, recordSizeOf, keyOf};

indexEntry entryOf(const char* record) {
  const RecordHead head = RecordHead::decode(record);
  return {head.size, head.mtime,
          head.hasText() ? std::string(record + kHeadSize + head.keyLength, head.textLength())
                         : head.digest.hex()};
}

}  // namespace

struct LocalIndex::Head : RecordHead {};

LocalIndex::LocalIndex(LocalIndex&& other) noexcept { *this = std::move(other); }

LocalIndex& LocalIndex::operator=(LocalIndex&& other) noexcept {
  if (this == &other) return *this;
  spool_ = std::move(other.spool_);
  slots_ = std::move(other.slots_);
  // The source is left as an empty index: with capacity 0 its look-ups find nothing and its next
  // set builds a new table.
  capacity_ = std::exchange(other.capacity_, 0);
  tableStale_ = std::exchange(other.tableStale_, false);
  keys_ = std::exchange(other.keys_, 0);
  changes_.store(other.changes_.exchange(0));
  shared_ = std::exchange(other.shared_, false);
  sortedEnd_ = std::exchange(other.sortedEnd_, 0);
  lastKey_ = std::move(other.lastKey_);
  return *this;
}

// `size` bytes of the record, through the reader's block when it has one: in `scratch`, in
// the block, or nullptr when they are not there.
const char* LocalIndex::readRecord(uint64_t record, size_t size, char* scratch,
                                   Reader* reader) const {
  // Only what is written out goes into a block: the rest may still be changing in the
  // spool's buffer on the task that sets entries.
  const uint64_t written = spool_.flushedSize();
  // `record > written` is tested first, so that the subtraction after it cannot wrap below zero.
  if (reader == nullptr || size > kReadAheadBlock / 2 || record > written ||
      size > written - record) {
    return spool_.read(record, scratch, size) ? scratch : nullptr;
  }
  if (!reader->block_ || record < reader->start_ ||
      record + size > reader->start_ + reader->length_) {
    if (!reader->block_) reader->block_.reset(new char[kReadAheadBlock]);
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(kReadAheadBlock, written - record));
    // Records never change once written, so the block stays good for what it holds.
    if (!spool_.read(record, reader->block_.get(), length)) {
      // The failed read may have overwritten part of the block; length 0 forces the next call to
      // load it again.
      reader->length_ = 0;
      return nullptr;
    }
    reader->start_ = record;
    reader->length_ = length;
  }
  return reader->block_.get() + (record - reader->start_);
}

// Returns the key's slot and record, or kNone with the empty slot where the key would go. `head`
// is filled only on a match.
LocalIndex::Found LocalIndex::find(std::string_view key, Head* head, Reader* reader) const {
  ensureTable();
  if (capacity_ == 0) return {0, kNone};
  const uint32_t tag = tagOf(key);
  // Keys of up to 256 bytes need no allocation.
  char small[kHeadSize + 256];
  std::string large;
  char* scratch = small;
  if (key.size() > sizeof small - kHeadSize) {
    large.resize(kHeadSize + key.size());
    scratch = large.data();
  }
  for (size_t slot = homeOf(tag, capacity_);; slot = slot + 1 == capacity_ ? 0 : slot + 1) {
    // Pairs with the release store in setRecord(): whoever sees the slot also sees the record
    // behind it.
    const uint64_t held = slots_[slot].load(std::memory_order_acquire);
    if (held == 0) return {slot, kNone};
    if (held >> 32 != tag) continue;
    const uint64_t record = recordOf(held);
    const char* bytes = readRecord(record, kHeadSize + key.size(), scratch, reader);
    uint32_t keyLength = 0;
    // Bytes that cannot be read count as another key, and the probe goes on. Comparing the lengths
    // first keeps "ab" from matching a look-up of "a".
    if (bytes != nullptr && (std::memcpy(&keyLength, bytes, 4), keyLength == key.size()) &&
        (key.empty() || std::memcmp(bytes + kHeadSize, key.data(), key.size()) == 0)) {
      if (head != nullptr) static_cast<RecordHead&>(*head) = RecordHead::decode(bytes);
      return {slot, record};
    }
  }
}

// Whether a slot still names this very record. An older record of the same key fails, since its
// slot now holds a newer number. The table must already be built.
bool LocalIndex::live(std::string_view key, uint64_t record) const {
  const uint32_t tag = tagOf(key);
  const uint64_t wanted = slotValue(tag, record);
  for (size_t slot = homeOf(tag, capacity_);; slot = slot + 1 == capacity_ ? 0 : slot + 1) {
    const uint64_t held = slots_[slot].load(std::memory_order_relaxed);
    if (held == wanted) return true;
    if (held == 0) return false;
  }
}

void LocalIndex::ensureTable() const {
  if (tableStale_) rebuild(std::max(capacity_, capacityFor(keys_)));
}

// `capacity` must exceed the number of keys, or place() would find no empty slot and never end.
void LocalIndex::rebuild(size_t capacity) const {
  std::unique_ptr<std::atomic<uint64_t>[]> slots(new std::atomic<uint64_t>[capacity]);
  for (size_t i = 0; i < capacity; ++i) slots[i].store(0, std::memory_order_relaxed);
  const auto place = [&](uint64_t value) {
    size_t slot = homeOf(static_cast<uint32_t>(value >> 32), capacity);
    while (slots[slot].load(std::memory_order_relaxed) != 0) {
      slot = slot + 1 == capacity ? 0 : slot + 1;
    }
    slots[slot].store(value, std::memory_order_relaxed);
  };
  if (tableStale_) {
    // Every record was appended in order under a key of its own: each is its key's entry.
    SpoolRecordReader reader(spool_, 0, spool_.size(), 65536, kRecordLayout);
    while (reader.next()) place(slotValue(tagOf(reader.key()), reader.offset()));
    tableStale_ = false;
  } else {
    // A slot carries its tag, so entries move to the new table without reading a key from the
    // spool.
    for (size_t i = 0; i < capacity_; ++i) {
      const uint64_t held = slots_[i].load(std::memory_order_relaxed);
      if (held != 0) place(held);
    }
  }
  slots_ = std::move(slots);
  capacity_ = capacity;
}

void LocalIndex::reserve(size_t entries) {
  const size_t wanted = capacityFor(entries);
  if (tableStale_) {
    rebuild(std::max(wanted, capacityFor(keys_)));
  } else if (wanted > capacity_) {
    rebuild(wanted);
  }
}

// Makes room first, because setRecord() no longer grows the table once `shared_` is set, and
// flushes, so that earlier records can be read through a Reader's block.
void LocalIndex::shareLookUps(size_t newKeys) {
  reserve(keys_ + newKeys);
  spool_.flush();
  shared_ = true;
}

// Appends a record and returns its offset, or kNone on failure; the table is left to the caller. A
// null `hash` means that `text` is stored instead.
uint64_t LocalIndex::appendRecord(std::string_view key, int64_t size, int64_t mtime,
                                  const Sha256Digest* hash, std::string_view text) {
  const uint64_t at = spool_.size();
  if (spool_.error().failed() || at / 8 > kLargestRecordNumber - 1) return kNone;
  RecordHead head;
  head.keyLength = static_cast<uint32_t>(key.size());
  head.textField = static_cast<uint32_t>(hash == nullptr ? text.size() + 1 : 0);
  head.size = size;
  head.mtime = mtime;
  if (hash != nullptr) head.digest = *hash;
  char bytes[kHeadSize];
  head.encode(bytes);
  spool_.append(bytes, kHeadSize);
  spool_.append(key.data(), key.size());
  if (head.hasText()) spool_.append(text.data(), text.size());
  static constexpr char kZeros[8] = {};
  // A 5-byte key with a digest takes 56 + 5 = 61 bytes, so 3 zeros bring the record to 64.
  spool_.append(kZeros, head.recordSize() - (kHeadSize + key.size() + head.textLength()));
  // The bytes have to be written out before setRecord() publishes the slot to other tasks.
  if (shared_) spool_.flush();
  if (spool_.error().failed()) return kNone;
  // The sorted run grows only while nothing out of order has come: after a, c, b, d it covers a
  // and c, since d no longer starts at its end.
  if (at == sortedEnd_ && (at == 0 || key > lastKey_)) {
    sortedEnd_ = spool_.size();
    lastKey_.assign(key);
  }
  return at;
}

void LocalIndex::setRecord(std::string_view key, int64_t size, int64_t mtime,
                           const Sha256Digest* hash, std::string_view text) {
  ensureTable();
  // Grows beyond three quarters: with 12 keys in 16 slots the next set asks for capacityFor(26),
  // 35 slots. This comes before find(), whose slot would be void in a new table.
  if (!shared_ && (keys_ + 1) * 4 > capacity_ * 3) rebuild(capacityFor(2 * (keys_ + 1)));
  const Found found = find(key);
  // Shared, the table cannot grow under the other tasks' look-ups: past its room a new key is
  // left out rather than filling the last free slots.
  if (found.record == kNone && (keys_ + 1) * 8 > capacity_ * 7) return;
  const uint64_t record = appendRecord(key, size, mtime, hash, text);
  if (record == kNone) return;
  slots_[found.slot].store(slotValue(tagOf(key), record), std::memory_order_release);
  if (found.record == kNone) ++keys_;
  // Load and store are two steps, so only one task at a time may set entries.
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void LocalIndex::appendInOrder(std::string_view key, int64_t size, int64_t mtime,
                               const Sha256Digest* hash, std::string_view text) {
  // Once a table is in use the entry goes through setRecord(). Otherwise it is only appended, with
  // no check for a repeated key: the caller must give strictly ascending keys.
  if (capacity_ > 0 && !tableStale_) {
    setRecord(key, size, mtime, hash, text);
    return;
  }
  if (appendRecord(key, size, mtime, hash, text) == kNone) return;
  tableStale_ = true;
  ++keys_;
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool LocalIndex::confirms(std::string_view key, int64_t size, int64_t mtime,
                          const Sha256Digest& hash, Reader* reader) const {
  Head head;
  if (find(key, &head, reader).record == kNone) return false;
  // An entry whose hash is text that is no digest never confirms a file.
  return !head.hasText() && head.size == size && head.mtime == mtime && head.digest == hash;
}

indexEntry LocalIndex::at(std::string_view key) const {
  Head head;
  const Found found = find(key, &head);
  if (found.record == kNone) throw std::out_of_range("no index entry");
  indexEntry entry{head.size, head.mtime, {}};
  if (!head.hasText()) {
    entry.Hash = head.digest.hex();
  } else {
    // find() brought only the head and the key, so the text takes a second read, whose failure
    // counts as no entry.
    entry.Hash.resize(head.textLength());
    if (!spool_.read(found.record + kHeadSize + head.keyLength, entry.Hash.data(),
                     entry.Hash.size())) {
      throw std::out_of_range("no index entry");
    }
  }
  return entry;
}

void LocalIndex::set(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest& hash) {
  setRecord(key, size, mtime, &hash, {});
}

void LocalIndex::set(std::string_view key, const indexEntry& entry) {
  Sha256Digest digest;
  if (parseDigest(entry.Hash, &digest)) {
    setRecord(key, entry.Size, entry.MTime, &digest, {});
  } else {
    setRecord(key, entry.Size, entry.MTime, nullptr, entry.Hash);
  }
}

// The records that are still their keys' entries, in key order: those appended in order
// stand as they are, the others are sorted and merged with them.
bool LocalIndex::forEachInOrder(
    const std::function<void(std::string_view key, const indexEntry&)>& visit) const {
  // live() below probes the table, so it has to be built before the walk.
  ensureTable();
  if (keys_ == 0) return spool_.error().ok();
  size_t visited = 0;
  const bool whole = forEachRecordInKeyOrder(
      spool_, sortedEnd_, kRecordLayout,
      [&](std::string_view key, uint64_t record) { return live(key, record); },
      [&](std::string_view record) {
        visit(keyOf(record.data()), entryOf(record.data()));
        ++visited;
      });
  // The count catches entries that the walk did not reach; a caller such as writeLocalIndex() then
  // keeps its old file.
  return whole && visited == keys_ && spool_.error().ok();
}

bool LocalIndex::operator==(const LocalIndex& other) const {
  // With equal sizes it is enough to look up this index's entries in the other.
  if (size() != other.size()) return false;
  bool same = true;
  const bool whole = forEachInOrder([&](std::string_view key, const indexEntry& entry) {
    // The walk cannot be stopped, so `same` skips further look-ups after a difference. count()
    // goes first because at() throws for a missing key.
    if (same && (other.count(key) == 0 || other.at(key) != entry)) same = false;
  });
  return whole && same;
}

// Paths that differ only in case share one entry.
std::string indexKey(std::string_view manifestPath) { return simpleLowercase(manifestPath); }

}  // namespace talmor
