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

// Reads the files array item by item, so that a manifest of many entries never stands in
// memory as one tree and one decoder serves every entry.
class FilesReader {
 public:
  FilesReader() {
    entry_.text("p", &scratch_.Path)
        .integer("s", &scratch_.Size)
        .text("h", &scratch_.Hash)
        .boolean("keep", &scratch_.Keep)
        .boolean("x", &scratch_.Exec);
  }
  FilesReader(const FilesReader&) = delete;
  FilesReader& operator=(const FilesReader&) = delete;

  bool add(const JsonValue& item) {
    scratch_ = manifestFile{};
    if (!entry_.decode(item)) return false;
    reading_.push_back(std::move(scratch_));
    return true;
  }

  // The array just read replaces any earlier one: a member given twice counts with its last
  // value.
  void finish(std::vector<manifestFile>* files) {
    *files = std::move(reading_);
    reading_.clear();
  }

 private:
  manifestFile scratch_;
  JsonObjectDecoder entry_;
  std::vector<manifestFile> reading_;
};

bool acceptable(const manifestFile& entry) {
  return valid(entry.Path) && hashPattern(entry.Hash) && entry.Size >= 0 &&
         entry.Size <= kLargestFile;
}

}  // namespace

Result<manifest> parseManifest(std::string_view body) {
  manifest decoded;
  FilesReader files;
  const JsonObjectDecoder document =
      JsonObjectDecoder()
          .integer("version", &decoded.Version)
          .custom("files", [&](const JsonValue& value) {
            // Arrays arrive here with their items already read; anything else has the wrong
            // type.
            if (value.kind != JsonValue::Kind::Array) return false;
            files.finish(&decoded.Files);
            return true;
          });
  const JsonItemVisitor addEntry = [&](JsonValue& item) { return files.add(item); };
  const bool fits = forEachJsonMember(
      body,
      [&](const std::string& name) {
        return document.routesTo(name, "files") ? addEntry : JsonItemVisitor();
      },
      [&](std::string& name, JsonValue& value) { return document.decodeMember(name, value); });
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
