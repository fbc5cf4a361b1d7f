#include "sync/manifest.h"

#include <algorithm>

#include "core/digest.h"
#include "core/json_reader.h"
#include "core/safe_path.h"
#include "core/settings.h"
#include "sync/mirror_request.h"

namespace talmor {
namespace {

constexpr size_t kReadLimit = 33554432;       // 32 MiB
constexpr int64_t kLargestFile = 8589934592;  // 8 GiB
constexpr const char* kInvalid = "Неверный список файлов";

bool decodeEntry(const JsonValue& value, manifestFile* entry) {
  return JsonObjectDecoder()
      .text("p", &entry->Path)
      .integer("s", &entry->Size)
      .text("h", &entry->Hash)
      .boolean("keep", &entry->Keep)
      .boolean("x", &entry->Exec)
      .decode(value);
}

bool decodeFiles(const JsonValue& value, std::vector<manifestFile>* files) {
  if (value.kind != JsonValue::Kind::Array) return false;
  files->clear();  // a member given twice counts with its last value
  files->reserve(value.items.size());
  for (const JsonValue& item : value.items) {
    manifestFile entry;
    if (!decodeEntry(item, &entry)) return false;
    files->push_back(std::move(entry));
  }
  return true;
}

bool acceptable(const manifestFile& entry) {
  return valid(entry.Path) && hashPattern(entry.Hash) && entry.Size >= 0 &&
         entry.Size <= kLargestFile;
}

}  // namespace

Result<manifest> parseManifest(std::string_view body) {
  Result<JsonValue> value = parseJsonValue(body);
  if (!value.ok()) return Error(kInvalid);
  manifest decoded;
  bool fits = JsonObjectDecoder()
                  .integer("version", &decoded.Version)
                  .custom("files",
                          [&](const JsonValue& files) { return decodeFiles(files, &decoded.Files); })
                  .decode(value.value());
  if (!fits || decoded.Files.empty()) return Error(kInvalid);
  if (!std::all_of(decoded.Files.begin(), decoded.Files.end(), acceptable)) return Error(kInvalid);
  return decoded;
}

Result<manifest> fetchManifest() {
  // The value must be complete within the read limit; nothing beyond it is ever read.
  std::string body;
  MirrorResult fetched = syncRequest(settings().manifestName, [&](const char* data, size_t size) {
    body.append(data, std::min(size, kReadLimit - body.size()));
    return body.size() < kReadLimit;
  });
  if (fetched.requestError.failed()) return fetched.requestError;
  if (fetched.bodyError.failed()) return Error(kInvalid);
  return parseManifest(body);
}

}  // namespace talmor
