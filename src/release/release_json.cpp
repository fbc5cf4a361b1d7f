/*
 * Translates the signed envelope and the release record from JSON, and the record back to it. Each
 * decoder binds the fields of a local struct and moves it to `out` only after the whole text
 * decoded, so a failure leaves the caller's struct untouched.
 */
#include "release/release_json.h"

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace talmor {
namespace {

// The reader stops after the first value; a record with anything but white space after its
// object is no record.
bool onlyOneValue(std::string_view text) {
  try {
    return nlohmann::json::accept(text);
  } catch (...) {
    return false;
  }
}

bool decodeObject(std::string_view text, const JsonObjectDecoder& decoder) {
  // Text such as `{} {}` is refused here, before the reader could take its first object.
  if (!onlyOneValue(text)) return false;
  Result<JsonValue> value = parseJsonValue(text);
  return value.ok() && decoder.decode(value.value());
}

}  // namespace

bool decodeSigned(std::string_view text, Signed* out) {
  Signed decoded;
  JsonObjectDecoder decoder;
  decoder.text("Message", &decoded.Message).text("Signature", &decoded.Signature);
  if (!decodeObject(text, decoder)) return false;
  *out = std::move(decoded);
  return true;
}

bool decodeRelease(std::string_view text, Release* out) {
  Release decoded;
  JsonObjectDecoder decoder;
  // A record without "Version" still decodes, with the default 0.
  decoder.integer("Version", &decoded.Version)
      .text("SHA256", &decoded.SHA256)
      .text("Entry", &decoded.Entry)
      .text("News", &decoded.News);
  if (!decodeObject(text, decoder)) return false;
  *out = std::move(decoded);
  return true;
}

// These keys must match the names in decodeRelease: it ignores unknown keys, so a renamed one
// would read back as an empty field.
std::string encodeRelease(const Release& release) {
  JsonWriter writer;
  writer.beginObject()
      .key("Version")
      .integer(release.Version)
      .key("SHA256")
      .string(release.SHA256)
      .key("Entry")
      .string(release.Entry)
      .key("News")
      .string(release.News)
      .endObject();
  return writer.take();
}

}  // namespace talmor
