#include "sync/local_index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode_case.h"
#include "sync/game_files.h"

namespace talmor {
namespace {

using Member = LocalIndex::value_type;

void encodeMember(JsonWriter& out, const std::string& name, const indexEntry& entry) {
  out.key(name).beginObject();
  out.key("s").integer(entry.Size);
  out.key("m").integer(entry.MTime);
  out.key("h").string(entry.Hash);
  out.endObject();
}

std::string encodeInOrder(const std::vector<const Member*>& sorted) {
  JsonWriter out;
  out.beginObject();
  for (const Member* member : sorted) encodeMember(out, member->first, member->second);
  out.endObject();
  return out.take();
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

// The members of the file as decoded, and whether the file is exactly their encoding.
struct DecodedIndex {
  LocalIndex entries;
  bool upToDate = false;
};

DecodedIndex decodeLocalIndex(std::string_view text) {
  DecodedIndex decoded;
  CanonicalCheck canonical(text);
  // Every member as written takes well over 100 bytes: room for all of them up front spares
  // rehashing a large index as it grows, and costs a small part of the text's own size.
  decoded.entries.reserve(text.size() / 128);
  const Member* previous = nullptr;
  // One decoder for every member: the entry keys follow the same matching rules as every
  // other document, and nothing is allocated per entry beyond the entry itself.
  indexEntry scratch;
  JsonObjectDecoder decoder;
  decoder.integer("s", &scratch.Size).integer("m", &scratch.MTime).text("h", &scratch.Hash);

  // Member by member, so that the whole document never stands in memory as one tree.
  // Names in ascending order are the order the file is written in; any other order, a
  // repeated name or a member that the file will not hold again means a rewrite.
  const bool parsed = forEachJsonMember(text, [&](std::string& name, JsonValue& value) {
    if (previous != nullptr && !(previous->first < name)) canonical.spoil();
    scratch = indexEntry{};
    if (!decoder.decode(value)) {
      canonical.spoil();
      return true;
    }
    canonical.member(name, scratch);
    auto [where, added] = decoded.entries.insert_or_assign(std::move(name), std::move(scratch));
    previous = &*where;
    return true;
  });
  if (!parsed) return {};
  decoded.upToDate = canonical.matchesWhole();
  return decoded;
}

}  // namespace

std::string indexKey(std::string_view manifestPath) { return simpleLowercase(manifestPath); }

LocalIndex readLocalIndex(const std::string& path) { return loadLocalIndex(path).entries; }

StoredIndex loadLocalIndex(const std::string& path) {
  StoredIndex stored;
  Result<std::string> text = readFile(path);
  if (!text.ok()) return stored;
  DecodedIndex decoded = decodeLocalIndex(text.value());
  stored.upToDate = decoded.upToDate;
  stored.entries = std::move(decoded.entries);
  return stored;
}

std::string encodeLocalIndex(const LocalIndex& index) {
  std::vector<const Member*> sorted;
  sorted.reserve(index.size());
  for (const Member& member : index) sorted.push_back(&member);
  // std::string compares as unsigned bytes, which is the order the file promises.
  std::sort(sorted.begin(), sorted.end(),
            [](const Member* a, const Member* b) { return a->first < b->first; });
  return encodeInOrder(sorted);
}

void writeLocalIndex(const std::string& path, const LocalIndex& index) {
  (void)replaceFile(path, encodeLocalIndex(index));
}

}  // namespace talmor
