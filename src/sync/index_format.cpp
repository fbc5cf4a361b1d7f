#include "sync/index_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "core/canonical_stream.h"
#include "core/file_system.h"
#include "core/json_canonical.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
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
class StreamedIndex final : public CanonicalPieces {
 public:
  using Step = CanonicalJson::Step;

  explicit StreamedIndex(const SpoolPlace& place) : index_(place) {}

  Step next(CanonicalJson& json) override {
    if (stage_ != Stage::Open) return member(json);
    const Step step = json.literal("{");
    if (step == Step::Done) stage_ = Stage::First;
    return step;
  }
  bool complete() const override { return stage_ == Stage::Closed; }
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
  CanonicalStream stream(kLongestPiece);
  std::unique_ptr<char[]> block(new char[kReadBlock]);
  CanonicalStream::State state = CanonicalStream::State::Reading;
  while (state == CanonicalStream::State::Reading) {
    ssize_t got = ::read(fd, block.get(), kReadBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    state = got == 0 ? stream.finish(streamed)
                     : stream.feed(block.get(), static_cast<size_t>(got), streamed);
  }
  if (state != CanonicalStream::State::Complete) return std::nullopt;
  // Up to date only when the value is all the file holds.
  if (!stream.takeUnread().empty() || ::read(fd, block.get(), 1) != 0) return std::nullopt;
  return streamed.take();
}

}  // namespace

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
