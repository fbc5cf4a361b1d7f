// Feeds arbitrary bytes to the JSON reader and the object decoder the way the manifest, the
// local index and the update records use them, and checks that every decoded string survives
// a trip through the writer unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/unicode_case.h"

namespace {

using talmor::JsonObjectDecoder;
using talmor::JsonValue;

void require(bool condition) {
  if (!condition) std::abort();
}

// Writing a string and reading it back must give the same bytes; the reader only hands out
// valid UTF-8, which the writer keeps as it is.
void checkRoundTrip(const std::string& text) {
  const std::string written = talmor::jsonString(text);
  talmor::Result<JsonValue> reread = talmor::parseJsonValue(written);
  require(reread.ok());
  require(reread.value().kind == JsonValue::Kind::String);
  require(reread.value().text == text);
  require(written.find_first_of("<>&") == std::string::npos);
}

struct Entry {
  std::string path;
  std::string hash;
  int64_t size = 0;
  bool keep = false;
  bool exec = false;
};

bool decodeEntry(const JsonValue& value, Entry& entry) {
  JsonObjectDecoder decoder;
  decoder.text("p", &entry.path)
      .integer("s", &entry.size)
      .text("h", &entry.hash)
      .boolean("keep", &entry.keep)
      .boolean("x", &entry.exec);
  return decoder.decode(value);
}

void decodeAsManifest(const JsonValue& value) {
  int64_t version = 0;
  std::vector<Entry> entries;
  JsonObjectDecoder decoder;
  decoder.integer("version", &version).custom("files", [&entries](const JsonValue& files) {
    if (files.kind != JsonValue::Kind::Array) return false;
    entries.clear();
    for (const JsonValue& item : files.items) {
      if (!decodeEntry(item, entries.emplace_back())) return false;
    }
    return true;
  });
  decoder.decode(value);
}

// Visits the whole tree without recursion, as the reader builds it.
void visit(const JsonValue& root) {
  std::vector<const JsonValue*> pending{&root};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    switch (value->kind) {
      case JsonValue::Kind::String:
        checkRoundTrip(value->text);
        break;
      case JsonValue::Kind::Object:
        for (const auto& [name, member] : value->members) {
          checkRoundTrip(name);
          const std::string lower = talmor::simpleLowercase(name);
          require(talmor::equalFold(name, name));
          require(talmor::equalFold(name, lower) == talmor::equalFold(lower, name));
          Entry entry;
          decodeEntry(member, entry);  // the local index decodes each member on its own
          pending.push_back(&member);
        }
        break;
      case JsonValue::Kind::Array:
        for (const JsonValue& item : value->items) pending.push_back(&item);
        break;
      case JsonValue::Kind::IntegerOutOfRange:
      case JsonValue::Kind::Fraction:
        require(!value->text.empty());
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  talmor::Result<JsonValue> parsed = talmor::parseJsonValue(input);
  if (parsed.ok()) {
    visit(parsed.value());
    decodeAsManifest(parsed.value());
  }
  // Any bytes at all, written as a string, must read back as a string.
  talmor::Result<JsonValue> written = talmor::parseJsonValue(talmor::jsonString(input));
  require(written.ok() && written.value().kind == JsonValue::Kind::String);
  return 0;
}
