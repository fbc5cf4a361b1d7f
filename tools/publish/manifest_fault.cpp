/*
 * Explains in one sentence why a manifest body would be refused, or returns an empty string when
 * it finds nothing. manifestFault walks the JSON members and hands each item of "files" to
 * entryFault as it is read, so the entries are never gathered in a list. The visitors share
 * `entries` and `fault`, which hold the state of the latest "files" member.
 */
#include "manifest_fault.h"

#include "core/digest.h"
#include "core/json_reader.h"
#include "core/safe_path.h"
#include "published_name.h"
#include "sync/manifest.h"

namespace talmor::publish {
namespace {


// Returns the first fault only. Decoding comes first because the later messages quote the path it
// fills in.
std::string entryFault(size_t number, const JsonValue& item) {
  manifestFile entry;
  const JsonObjectDecoder decoder = JsonObjectDecoder()
                                        .text("p", &entry.Path)
                                        .integer("s", &entry.Size)
                                        .text("h", &entry.Hash)
                                        .boolean("keep", &entry.Keep)
                                        .boolean("x", &entry.Exec);
  const std::string which = "запись " + std::to_string(number);
  if (!decoder.decode(item)) return which + " не объект или в ней поле неверного типа";
  const std::string named = which + " (" + shownName(entry.Path) + ")";
  if (!valid(entry.Path)) return named + ": такой путь лаунчер не примет";
  if (!hashPattern(entry.Hash)) {
    return named + ": h не 64 строчные шестнадцатеричные цифры";
  }
  if (entry.Size < 0 || entry.Size > kLargestManifestFile) {
    return named + ": размер " + std::to_string(entry.Size) + " вне 0…8589934592";
  }
  return "";
}

}  // namespace

std::string manifestFault(std::string_view body, bool cut) {
  int64_t version = 0;
  size_t entries = 0;
  std::string fault;
  const JsonObjectDecoder document =
      JsonObjectDecoder().integer("version", &version).custom("files", [](const JsonValue& v) {
        return v.kind == JsonValue::Kind::Array;
      });
  // A later files member replaces an earlier one, as it does for the launcher.
  const JsonItemVisitor item = [&](JsonValue& value) {
    ++entries;
    // Counting starts at 1 and goes on after a fault, but the first one is kept: with entries 4
    // and 9 bad, the answer names 4.
    if (fault.empty()) fault = entryFault(entries, value);
    return true;
  };
  const bool fits = forEachJsonMember(
      body,
      [&](const std::string& name) {
        if (!document.routesTo(name, "files")) return JsonItemVisitor();
        entries = 0;
        fault.clear();
        return item;
      },
      [&](std::string& name, JsonValue& value) {
        if (document.decodeMember(name, value)) return true;
        fault = "поле " + shownName(name) + " неверного типа";
        return false;
      });
  // Without a recorded fault, the walk failed on the JSON itself; `cut` then decides whether the
  // size limit or the body is blamed.
  if (!fits && fault.empty()) {
    return cut ? "в первых 33554432 байтах нет целого JSON-объекта"
               : "это не JSON-объект или он оборван";
  }
  if (!fault.empty()) return fault;
  // Covers both an empty "files" array and a document with no such member.
  if (entries == 0) return "в нём нет ни одной записи";
  return "";
}

}  // namespace talmor::publish
