// Placeholder until the JSON writer lands.
#include "core/json_writer.h"

namespace talmor {

void JsonWriter::separate() {}
JsonWriter& JsonWriter::beginObject() { return *this; }
JsonWriter& JsonWriter::endObject() { return *this; }
JsonWriter& JsonWriter::beginArray() { return *this; }
JsonWriter& JsonWriter::endArray() { return *this; }
JsonWriter& JsonWriter::key(std::string_view) { return *this; }
JsonWriter& JsonWriter::string(std::string_view) { return *this; }
JsonWriter& JsonWriter::integer(int64_t) { return *this; }
JsonWriter& JsonWriter::boolean(bool) { return *this; }
std::string jsonString(std::string_view) { return "\"\""; }

}  // namespace talmor
