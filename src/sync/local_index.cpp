#include "sync/local_index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode_case.h"

namespace talmor {
namespace {

using Member = LocalIndex::value_type;

std::string encodeInOrder(const std::vector<const Member*>& sorted) {
  JsonWriter out;
  out.beginObject();
  for (const Member* member : sorted) {
    const indexEntry& entry = member->second;
    out.key(member->first).beginObject();
    out.key("s").integer(entry.Size);
    out.key("m").integer(entry.MTime);
    out.key("h").string(entry.Hash);
    out.endObject();
  }
  out.endObject();
  return out.take();
}

// The members of the file as decoded, and their order when it already is ascending.
struct DecodedIndex {
  LocalIndex entries;
  std::vector<const Member*> ascending;
  bool inOrder = true;
};

DecodedIndex decodeLocalIndex(std::string_view text) {
  DecodedIndex decoded;
  // One decoder for every member: the entry keys follow the same matching rules as every
  // other document, and nothing is allocated per entry beyond the entry itself.
  indexEntry scratch;
  JsonObjectDecoder decoder;
  decoder.integer("s", &scratch.Size).integer("m", &scratch.MTime).text("h", &scratch.Hash);

  // Member by member, so that the whole document never stands in memory as one tree.
  const bool parsed = forEachJsonMember(text, [&](std::string& name, JsonValue& value) {
    if (!decoded.ascending.empty() && !(decoded.ascending.back()->first < name)) {
      decoded.inOrder = false;
    }
    scratch = indexEntry{};
    if (!decoder.decode(value)) {
      decoded.inOrder = false;  // a member that the file will not hold again
      return true;
    }
    auto [where, added] = decoded.entries.insert_or_assign(std::move(name), std::move(scratch));
    if (decoded.inOrder) decoded.ascending.push_back(&*where);
    return true;
  });
  if (!parsed) return {};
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
  // Names in ascending order are the order the file is written in, so the check needs no sort.
  stored.upToDate = decoded.inOrder && encodeInOrder(decoded.ascending) == text.value();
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
  (void)writeFile(path, encodeLocalIndex(index), 0600);
}

}  // namespace talmor
