// Placeholder until the JSON reader lands.
#include "core/json_reader.h"

namespace talmor {

Result<JsonValue> parseJsonValue(std::string_view) { return Error("json: not built yet"); }

JsonObjectDecoder& JsonObjectDecoder::text(std::string, std::string*) { return *this; }
JsonObjectDecoder& JsonObjectDecoder::integer(std::string, int64_t*) { return *this; }
JsonObjectDecoder& JsonObjectDecoder::boolean(std::string, bool*) { return *this; }
JsonObjectDecoder& JsonObjectDecoder::custom(std::string, FieldDecoder) { return *this; }
bool JsonObjectDecoder::decode(const JsonValue&) const { return false; }

}  // namespace talmor
