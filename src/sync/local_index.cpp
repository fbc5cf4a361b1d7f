#include "sync/local_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

constexpr size_t kKeyChunk = 65536;
constexpr size_t kReadBlock = 1 << 20;
// A member of the index's own form that does not end within this many bytes is read whole.
constexpr size_t kLongestPiece = 65536;

size_t keyHash(std::string_view key) { return std::hash<std::string_view>()(key); }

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
StoredIndex decodeTree(std::string_view text) {
  StoredIndex decoded;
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
  if (!parsed) return {};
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
  bool closed() const { return stage_ == Stage::Closed; }
  void reserve(size_t entries) { index_.reserve(entries); }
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
    if (textHash) {
      index_.set(key_, indexEntry{size, mtime, text_});
    } else {
      index_.set(key_, size, mtime, hash);
    }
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
std::optional<LocalIndex> readStreamed(int fd, size_t fileSize) {
  StreamedIndex streamed;
  // Every member as written takes well over 100 bytes.
  streamed.reserve(fileSize / 100);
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

uint32_t LocalIndex::find(std::string_view key) const {
  if (table_.empty()) return kNone;
  const size_t mask = table_.size() - 1;
  for (size_t slot = keyHash(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = table_[slot];
    if (held == 0) return kNone;
    if (keyOf(records_[held - 1]) == key) return held - 1;
  }
}

bool LocalIndex::confirms(std::string_view key, int64_t size, int64_t mtime,
                          const Sha256Digest& hash) const {
  const uint32_t at = find(key);
  if (at == kNone) return false;
  const Record& record = records_[at];
  return record.text == 0 && record.size == size && record.mtime == mtime && record.hash == hash;
}

indexEntry LocalIndex::entryOf(const Record& record) const {
  return {record.size, record.mtime,
          record.text == 0 ? record.hash.hex() : texts_[record.text - 1]};
}

indexEntry LocalIndex::at(std::string_view key) const {
  const uint32_t found = find(key);
  if (found == kNone) throw std::out_of_range("no index entry");
  return entryOf(records_[found]);
}

void LocalIndex::reserve(size_t entries) {
  size_t wanted = 16;
  while (wanted < entries * 2) wanted *= 2;
  if (wanted <= table_.size()) return;
  std::vector<uint32_t> table(wanted, 0);
  const size_t mask = wanted - 1;
  for (uint32_t i = 0; i < records_.size(); ++i) {
    size_t slot = keyHash(keyOf(records_[i])) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = i + 1;
  }
  table_ = std::move(table);
}

void LocalIndex::grow() { reserve(std::max<size_t>(records_.size() + 1, table_.size())); }

LocalIndex::Record& LocalIndex::slotFor(std::string_view key) {
  const uint32_t found = find(key);
  if (found != kNone) return records_[found];
  if ((records_.size() + 1) * 2 > table_.size()) grow();
  if (keyChunks_.empty() || key.size() > chunkLeft_) {
    const size_t chunk = std::max(kKeyChunk, key.size());
    keyChunks_.push_back(std::make_unique<char[]>(chunk));
    nextKey_ = keyChunks_.back().get();
    chunkLeft_ = chunk;
  }
  char* place = nextKey_;
  if (!key.empty()) std::memcpy(place, key.data(), key.size());
  nextKey_ += key.size();
  chunkLeft_ -= key.size();
  records_.push_back(Record{place, static_cast<uint32_t>(key.size()), 0, 0, 0, {}});
  const size_t mask = table_.size() - 1;
  size_t slot = keyHash(key) & mask;
  while (table_[slot] != 0) slot = (slot + 1) & mask;
  table_[slot] = static_cast<uint32_t>(records_.size());
  return records_.back();
}

void LocalIndex::set(std::string_view key, int64_t size, int64_t mtime, const Sha256Digest& hash) {
  Record& record = slotFor(key);
  record.size = size;
  record.mtime = mtime;
  record.hash = hash;
  record.text = 0;
}

void LocalIndex::set(std::string_view key, const indexEntry& entry) {
  Sha256Digest digest;
  if (parseDigest(entry.Hash, &digest)) {
    set(key, entry.Size, entry.MTime, digest);
    return;
  }
  Record& record = slotFor(key);
  record.size = entry.Size;
  record.mtime = entry.MTime;
  if (record.text == 0) {
    texts_.push_back(entry.Hash);
    record.text = static_cast<uint32_t>(texts_.size());
  } else {
    texts_[record.text - 1] = entry.Hash;
  }
}

std::vector<uint32_t> LocalIndex::inOrder() const {
  std::vector<uint32_t> order(records_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string_view compares as unsigned bytes, which is the order the file promises.
  const auto before = [this](uint32_t a, uint32_t b) {
    return keyOf(records_[a]) < keyOf(records_[b]);
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  return order;
}

void LocalIndex::forEachInOrder(
    const std::function<void(std::string_view key, const indexEntry&)>& visit) const {
  for (uint32_t i : inOrder()) visit(keyOf(records_[i]), entryOf(records_[i]));
}

bool LocalIndex::operator==(const LocalIndex& other) const {
  if (size() != other.size()) return false;
  for (const Record& record : records_) {
    const uint32_t there = other.find(keyOf(record));
    if (there == kNone || other.entryOf(other.records_[there]) != entryOf(record)) return false;
  }
  return true;
}

std::string indexKey(std::string_view manifestPath) { return simpleLowercase(manifestPath); }

LocalIndex readLocalIndex(const std::string& path) { return loadLocalIndex(path).entries; }

StoredIndex loadLocalIndex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat status;
  const size_t fileSize = ::fstat(fd, &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
  std::optional<LocalIndex> streamed = readStreamed(fd, fileSize);
  ::close(fd);
  if (streamed) return {std::move(*streamed), true};
  Result<std::string> text = readFile(path);
  if (!text.ok()) return {};
  return decodeTree(text.value());
}

namespace {

// Writes the members in order as they are encoded, a block at a time.
template <typename Sink>
void encodeInOrder(const LocalIndex& index, Sink& sink) {
  std::string out = "{";
  bool first = true;
  index.forEachInOrder([&](std::string_view key, const indexEntry& entry) {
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
  encodeInOrder(index, write);
  (void)file.commit();
}

}  // namespace talmor
