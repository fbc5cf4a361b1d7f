#include "sync/local_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <optional>
#include <utility>

#include "core/file_system.h"
#include "core/json_canonical.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode_case.h"
#include "sync/game_files.h"

namespace talmor {
namespace {

constexpr size_t kReadBlock = 1 << 20;
// A member of the index's own form that does not end within this many bytes is read whole.
constexpr size_t kLongestPiece = 65536;

void encodeMember(JsonWriter& out, std::string_view name, const indexEntry& entry) {
  out.key(name).beginObject();
  out.key("s").integer(entry.Size);
  out.key("m").integer(entry.MTime);
  out.key("h").string(entry.Hash);
  out.endObject();
}

// Follows the file while its members are decoded: whether its bytes so far are exactly what
// encoding the members decoded so far gives, so that no second copy of the whole file is built
// to compare it with.
class CanonicalCheck {
 public:
  explicit CanonicalCheck(std::string_view text)
      : text_(text), matches_(!text.empty() && text.front() == '{') {}

  void member(const std::string& name, const indexEntry& entry) {
    if (!matches_) return;
    if (members_++ > 0) {
      if (pos_ >= text_.size() || text_[pos_] != ',') {
        matches_ = false;
        return;
      }
      ++pos_;
    }
    JsonWriter piece;
    encodeMember(piece, name, entry);
    const std::string& bytes = piece.text();
    if (text_.compare(pos_, bytes.size(), bytes) != 0) {
      matches_ = false;
      return;
    }
    pos_ += bytes.size();
  }
  void spoil() { matches_ = false; }
  bool matchesWhole() const { return matches_ && pos_ + 1 == text_.size() && text_[pos_] == '}'; }

 private:
  std::string_view text_;
  bool matches_;
  size_t pos_ = 1;  // just after the opening brace
  size_t members_ = 0;
};

// The general reader: every form JSON allows.
StoredIndex decodeTree(std::string_view text, const SpoolPlace& place) {
  StoredIndex decoded{LocalIndex(place), false};
  CanonicalCheck canonical(text);
  // Every member as written takes well over 100 bytes.
  decoded.entries.reserve(text.size() / 128);
  std::string previous;
  bool first = true;
  // One decoder for every member: the entry keys follow the same matching rules as every
  // other document, and nothing is allocated per entry beyond the entry itself.
  indexEntry scratch;
  JsonObjectDecoder decoder;
  decoder.integer("s", &scratch.Size).integer("m", &scratch.MTime).text("h", &scratch.Hash);

  // Member by member, so that the whole document never stands in memory as one tree.
  // Names in ascending order are the order the file is written in; any other order, a
  // repeated name or a member that the file will not hold again means a rewrite.
  const bool parsed = forEachJsonMember(text, [&](std::string& name, JsonValue& value) {
    if (!first && !(previous < name)) canonical.spoil();
    scratch = indexEntry{};
    if (!decoder.decode(value)) {
      canonical.spoil();
      return true;
    }
    canonical.member(name, scratch);
    decoded.entries.set(name, scratch);
    previous = std::move(name);
    first = false;
    return true;
  });
  if (!parsed) return {LocalIndex(place), false};
  decoded.upToDate = canonical.matchesWhole();
  return decoded;
}

// The index's own form, read member by member as the file streams in:
//   {"<key>":{"s":N,"m":N,"h":"<digest>"},...}
// with the keys in ascending byte order. A file in this form is up to date by definition;
// anything else (Other) is left to the general reader.
class StreamedIndex {
 public:
  using Step = CanonicalJson::Step;

  explicit StreamedIndex(const SpoolPlace& place) : index_(place) {}

  // Reads as many whole pieces as `json` holds; More when the rest may follow. `*read` is
  // where the last whole piece ends.
  Step read(CanonicalJson& json, const char** read) {
    for (;;) {
      Step step = stage_ == Stage::Open ? json.literal("{") : member(json);
      if (step != Step::Done) return step;
      *read = json.at();
      if (stage_ == Stage::Open) {
        stage_ = Stage::First;
      } else if (stage_ == Stage::Closed) {
        return Step::Done;
      }
    }
  }
  LocalIndex take() { return std::move(index_); }

 private:
  enum class Stage { Open, First, Next, Closed };

  Step member(CanonicalJson& json) {
    if (stage_ == Stage::First) {
      Step step = json.literal("}");
      if (step != Step::Other) {
        if (step == Step::Done) stage_ = Stage::Closed;
        return step;
      }
    }
    int64_t size = 0;
    int64_t mtime = 0;
    Sha256Digest hash;
    bool textHash = false;
    Step step = json.string(&key_);
    if (step != Step::Done) return step;
    if (stage_ == Stage::Next && !(previous_ < key_)) return Step::Other;
    if ((step = json.literal(":{\"s\":")) != Step::Done) return step;
    if ((step = json.integer(&size)) != Step::Done) return step;
    if ((step = json.literal(",\"m\":")) != Step::Done) return step;
    if ((step = json.integer(&mtime)) != Step::Done) return step;
    if ((step = json.literal(",\"h\":")) != Step::Done) return step;
    step = json.digest(&hash);
    if (step == Step::Other) {
      if ((step = json.string(&text_)) != Step::Done) return step;
      textHash = true;
    } else if (step == Step::More) {
      return step;
    }
    if ((step = json.literal("}")) != Step::Done) return step;
    bool last = false;
    if ((step = json.literal(",")) == Step::Other) {
      if ((step = json.literal("}")) != Step::Done) return step;
      last = true;
    } else if (step == Step::More) {
      return step;
    }
    if (textHash && parseDigest(text_, &hash)) textHash = false;
    index_.appendInOrder(key_, size, mtime, textHash ? nullptr : &hash, text_);
    previous_.swap(key_);
    stage_ = last ? Stage::Closed : Stage::Next;
    return Step::Done;
  }

  Stage stage_ = Stage::Open;
  LocalIndex index_;
  std::string key_;
  std::string previous_;
  std::string text_;
};

// The file in the index's own form, or nothing when it has another form (or cannot be read).
std::optional<LocalIndex> readStreamed(int fd, const SpoolPlace& place) {
  StreamedIndex streamed(place);
  std::string buffer;
  size_t readPos = 0;
  bool atEnd = false;
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (;;) {
    CanonicalJson json(buffer.data() + readPos, buffer.data() + buffer.size());
    const char* read = buffer.data() + readPos;
    CanonicalJson::Step step = streamed.read(json, &read);
    readPos = static_cast<size_t>(read - buffer.data());
    if (step == CanonicalJson::Step::Done) {
      // Up to date only when the value is all the file holds.
      if (readPos != buffer.size()) return std::nullopt;
      ssize_t more = ::read(fd, block.get(), 1);
      if (more != 0) return std::nullopt;
      break;
    }
    if (step == CanonicalJson::Step::Other || atEnd || buffer.size() - readPos > kLongestPiece) {
      return std::nullopt;
    }
    buffer.erase(0, readPos);
    readPos = 0;
    ssize_t got = ::read(fd, block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) atEnd = true;
    buffer.append(block.get(), static_cast<size_t>(got));
  }
  return streamed.take();
}

}  // namespace

namespace {

constexpr size_t kHeadSize = 56;
constexpr size_t kSortChunk = 1 << 20;  // entries sorted in memory at a time when writing
constexpr uint64_t kLargestRecordNumber = UINT32_MAX - 1;
constexpr size_t kReadAheadBlock = 16384;

uint32_t tagOf(std::string_view key) {
  const uint64_t hash = std::hash<std::string_view>()(key);
  return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
}
size_t homeOf(uint32_t tag, size_t capacity) {
  return static_cast<size_t>((static_cast<uint64_t>(tag) * capacity) >> 32);
}
uint64_t slotValue(uint32_t tag, uint64_t record) {
  return (static_cast<uint64_t>(tag) << 32) | (record / 8 + 1);
}
uint64_t recordOf(uint64_t slot) { return ((slot & UINT32_MAX) - 1) * 8; }
size_t paddedSize(size_t size) { return (size + 7) & ~size_t{7}; }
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

// The records of a stretch of a spool, front to back.
class RecordReader {
 public:
  RecordReader(const SpoolFile& file, uint64_t begin, uint64_t end, size_t block)
      : cursor_(file, begin, end, block) {}

  bool next() {
    record_ = cursor_.position();
    const char* bytes = cursor_.take(kHeadSize);
    if (bytes == nullptr) return false;
    head = RecordHead::decode(bytes);
    const char* rest = cursor_.take(head.recordSize() - kHeadSize);
    if (rest == nullptr) return false;
    key.assign(rest, head.keyLength);
    text.assign(rest + head.keyLength, head.textLength());
    return true;
  }
  uint64_t record() const { return record_; }
  indexEntry entry() const {
    return {head.size, head.mtime, head.hasText() ? text : head.digest.hex()};
  }
  // The record as it stands in the spool.
  void appendTo(std::string& out) const {
    char bytes[kHeadSize];
    head.encode(bytes);
    const size_t start = out.size();
    out.append(bytes, kHeadSize);
    out.append(key);
    out.append(text);
    out.resize(start + head.recordSize(), '\0');
  }

  RecordHead head;
  std::string key;
  std::string text;

 private:
  SpoolCursor cursor_;
  uint64_t record_ = 0;
};

std::string_view keyInRecord(const std::string& chunk, uint32_t start) {
  uint32_t keyLength = 0;
  std::memcpy(&keyLength, chunk.data() + start, 4);
  return {chunk.data() + start + kHeadSize, keyLength};
}

}  // namespace

struct LocalIndex::Head : RecordHead {};

LocalIndex::LocalIndex(LocalIndex&& other) noexcept { *this = std::move(other); }

LocalIndex& LocalIndex::operator=(LocalIndex&& other) noexcept {
  if (this == &other) return *this;
  spool_ = std::move(other.spool_);
  slots_ = std::move(other.slots_);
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
      reader->length_ = 0;
      return nullptr;
    }
    reader->start_ = record;
    reader->length_ = length;
  }
  return reader->block_.get() + (record - reader->start_);
}

LocalIndex::Found LocalIndex::find(std::string_view key, Head* head, Reader* reader) const {
  ensureTable();
  if (capacity_ == 0) return {0, kNone};
  const uint32_t tag = tagOf(key);
  char small[kHeadSize + 256];
  std::string large;
  char* scratch = small;
  if (key.size() > sizeof small - kHeadSize) {
    large.resize(kHeadSize + key.size());
    scratch = large.data();
  }
  for (size_t slot = homeOf(tag, capacity_);; slot = slot + 1 == capacity_ ? 0 : slot + 1) {
    const uint64_t held = slots_[slot].load(std::memory_order_acquire);
    if (held == 0) return {slot, kNone};
    if (held >> 32 != tag) continue;
    const uint64_t record = recordOf(held);
    const char* bytes = readRecord(record, kHeadSize + key.size(), scratch, reader);
    uint32_t keyLength = 0;
    if (bytes != nullptr && (std::memcpy(&keyLength, bytes, 4), keyLength == key.size()) &&
        (key.empty() || std::memcmp(bytes + kHeadSize, key.data(), key.size()) == 0)) {
      if (head != nullptr) static_cast<RecordHead&>(*head) = RecordHead::decode(bytes);
      return {slot, record};
    }
  }
}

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
    RecordReader reader(spool_, 0, spool_.size(), 65536);
    while (reader.next()) place(slotValue(tagOf(reader.key), reader.record()));
    tableStale_ = false;
  } else {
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

void LocalIndex::shareLookUps(size_t newKeys) {
  reserve(keys_ + newKeys);
  spool_.flush();
  shared_ = true;
}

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
  spool_.append(kZeros, head.recordSize() - (kHeadSize + key.size() + head.textLength()));
  if (shared_) spool_.flush();
  if (spool_.error().failed()) return kNone;
  if (at == sortedEnd_ && (at == 0 || key > lastKey_)) {
    sortedEnd_ = spool_.size();
    lastKey_.assign(key);
  }
  return at;
}

void LocalIndex::setRecord(std::string_view key, int64_t size, int64_t mtime,
                           const Sha256Digest* hash, std::string_view text) {
  ensureTable();
  if (!shared_ && (keys_ + 1) * 4 > capacity_ * 3) rebuild(capacityFor(2 * (keys_ + 1)));
  const Found found = find(key);
  // Shared, the table cannot grow under the other tasks' look-ups: past its room a new key is
  // left out rather than filling the last free slots.
  if (found.record == kNone && (keys_ + 1) * 8 > capacity_ * 7) return;
  const uint64_t record = appendRecord(key, size, mtime, hash, text);
  if (record == kNone) return;
  slots_[found.slot].store(slotValue(tagOf(key), record), std::memory_order_release);
  if (found.record == kNone) ++keys_;
  changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void LocalIndex::appendInOrder(std::string_view key, int64_t size, int64_t mtime,
                               const Sha256Digest* hash, std::string_view text) {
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

// The records that are still their keys' entries, in key order: the ones appended in order
// as they stand, the others sorted a chunk at a time into runs of a second spool, and all of
// them merged.
bool LocalIndex::forEachInOrder(
    const std::function<void(std::string_view key, const indexEntry&)>& visit) const {
  ensureTable();
  if (keys_ == 0) return spool_.error().ok();
  SpoolFile runs(spool_.place());
  std::vector<uint64_t> runEnds;
  {
    std::string chunk;
    std::vector<uint32_t> starts;
    const auto spill = [&] {
      std::sort(starts.begin(), starts.end(), [&](uint32_t a, uint32_t b) {
        return keyInRecord(chunk, a) < keyInRecord(chunk, b);
      });
      for (uint32_t start : starts) {
        runs.append(chunk.data() + start, RecordHead::decode(chunk.data() + start).recordSize());
      }
      runEnds.push_back(runs.size());
      chunk.clear();
      starts.clear();
    };
    RecordReader tail(spool_, sortedEnd_, spool_.size(), 65536);
    while (tail.next()) {
      if (!live(tail.key, tail.record())) continue;
      starts.push_back(static_cast<uint32_t>(chunk.size()));
      tail.appendTo(chunk);
      if (chunk.size() >= kSortChunk) spill();
    }
    if (!starts.empty()) spill();
  }

  struct Source {
    std::unique_ptr<RecordReader> reader;
    bool filtered;  // holds records that are no longer their keys' entries
  };
  std::vector<Source> sources;
  sources.push_back({std::make_unique<RecordReader>(spool_, 0, sortedEnd_, 65536), true});
  uint64_t runStart = 0;
  for (uint64_t runEnd : runEnds) {
    sources.push_back({std::make_unique<RecordReader>(runs, runStart, runEnd, 32768), false});
    runStart = runEnd;
  }
  const auto advance = [&](Source& source) {
    while (source.reader->next()) {
      if (!source.filtered || live(source.reader->key, source.reader->record())) return true;
    }
    return false;
  };
  // A heap of the sources that hold a record, the least key on top. A key is the entry of one
  // record only, so no two sources ever hold the same key.
  std::vector<size_t> heap;
  const auto after = [&](size_t a, size_t b) {
    return sources[a].reader->key > sources[b].reader->key;
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    if (advance(sources[i])) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  size_t visited = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Source& least = sources[heap.back()];
    visit(least.reader->key, least.reader->entry());
    ++visited;
    if (advance(least)) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  return visited == keys_ && spool_.error().ok() && runs.error().ok();
}

bool LocalIndex::operator==(const LocalIndex& other) const {
  if (size() != other.size()) return false;
  bool same = true;
  const bool whole = forEachInOrder([&](std::string_view key, const indexEntry& entry) {
    if (same && (other.count(key) == 0 || other.at(key) != entry)) same = false;
  });
  return whole && same;
}

std::string indexKey(std::string_view manifestPath) { return simpleLowercase(manifestPath); }

LocalIndex readLocalIndex(const std::string& path) { return loadLocalIndex(path).entries; }

namespace {

// The rest of the open file from its start, or false when it cannot be read or is longer
// than `limit`.
bool readWhole(int fd, int64_t limit, std::string* text) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  for (;;) {
    const ssize_t got = ::read(fd, block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (static_cast<int64_t>(text->size()) + got > limit) return false;
    text->append(block.get(), static_cast<size_t>(got));
  }
}

StoredIndex readIndexFile(int fd, const SpoolPlace& place) {
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > kLongestIndexFile) {
    return {LocalIndex(place), false};
  }
  std::optional<LocalIndex> streamed = readStreamed(fd, place);
  if (streamed) {
    // The look-up table now, on the task that reads, rather than at the first look-up.
    streamed->reserve(streamed->size());
    return {std::move(*streamed), true};
  }
  std::string text;
  if (!readWhole(fd, kLongestIndexFile, &text)) return {LocalIndex(place), false};
  return decodeTree(text, place);
}

}  // namespace

StoredIndex loadLocalIndex(const std::string& path) {
  const SpoolPlace place{parentFolder(path), kPassTempPrefix};
  // Not blocking: a pipe in the index's place must not hold the pass.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {LocalIndex(place), false};
  // Where memory is short even a file within the limit may not fit: then it is no index either.
  StoredIndex stored{LocalIndex(place), false};
  try {
    stored = readIndexFile(fd, place);
  } catch (const std::bad_alloc&) {
    stored = StoredIndex{LocalIndex(place), false};
  }
  ::close(fd);
  return stored;
}

namespace {

// Writes the members in order as they are encoded, a block at a time.
template <typename Sink>
bool encodeInOrder(const LocalIndex& index, Sink& sink) {
  std::string out = "{";
  bool first = true;
  const bool whole = index.forEachInOrder([&](std::string_view key, const indexEntry& entry) {
    if (!first) out += ',';
    first = false;
    JsonWriter piece;
    encodeMember(piece, key, entry);
    out += piece.text();
    if (out.size() >= kReadBlock / 4) {
      sink(out);
      out.clear();
    }
  });
  out += '}';
  sink(out);
  return whole;
}

}  // namespace

std::string encodeLocalIndex(const LocalIndex& index) {
  std::string whole;
  auto append = [&](const std::string& part) { whole += part; };
  encodeInOrder(index, append);
  return whole;
}

void writeLocalIndex(const std::string& path, const LocalIndex& index) {
  FileReplacement file(path);
  auto write = [&](const std::string& part) { file.write(part.data(), part.size()); };
  // Without its commit the temporary file goes, and the index file stays as it was.
  if (encodeInOrder(index, write)) (void)file.commit();
}

}  // namespace talmor
