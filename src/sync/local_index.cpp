#include "sync/local_index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode_case.h"

namespace talmor {

std::string indexKey(std::string_view manifestPath) { return simpleLowercase(manifestPath); }

namespace {

LocalIndex decodeLocalIndex(std::string_view text) {
  LocalIndex index;
  Result<JsonValue> document = parseJsonValue(text);
  if (!document.ok() || document.value().kind != JsonValue::Kind::Object) return index;

  // One decoder for every member: the entry keys follow the same matching rules as every
  // other document, and nothing is allocated per entry beyond the entry itself.
  indexEntry scratch;
  JsonObjectDecoder decoder;
  decoder.integer("s", &scratch.Size).integer("m", &scratch.MTime).text("h", &scratch.Hash);

  auto& members = document.value().members;
  index.reserve(members.size());
  for (auto& [name, value] : members) {
    scratch = indexEntry{};
    if (!decoder.decode(value)) continue;
    index.insert_or_assign(std::move(name), std::move(scratch));
  }
  return index;
}

}  // namespace

LocalIndex readLocalIndex(const std::string& path) { return loadLocalIndex(path).entries; }

StoredIndex loadLocalIndex(const std::string& path) {
  StoredIndex stored;
  Result<std::string> text = readFile(path);
  if (!text.ok()) return stored;
  stored.entries = decodeLocalIndex(text.value());
  stored.upToDate = encodeLocalIndex(stored.entries) == text.value();
  return stored;
}

std::string encodeLocalIndex(const LocalIndex& index) {
  std::vector<const LocalIndex::value_type*> sorted;
  sorted.reserve(index.size());
  for (const auto& member : index) sorted.push_back(&member);
  // std::string compares as unsigned bytes, which is the order the file promises.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  JsonWriter out;
  out.beginObject();
  for (const auto* member : sorted) {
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

void writeLocalIndex(const std::string& path, const LocalIndex& index) {
  (void)writeFile(path, encodeLocalIndex(index), 0600);
}

}  // namespace talmor
