// Feeds arbitrary bytes to the manifest decoder and holds every accepted manifest to the entry
// rules: at least one entry, each with a safe path, a digest text and a size from 0 to 8 GiB.
// Only the first JSON value counts, so bytes added after an accepted body change nothing; and
// an accepted manifest written out again reads back as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/json_writer.h"
#include "core/safe_path.h"
#include "sync/manifest.h"

namespace {

using talmor::manifest;
using talmor::manifestFile;

void require(bool condition) {
  if (!condition) std::abort();
}

bool sameEntries(const manifest& a, const manifest& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  for (size_t i = 0; i < a.Files.size(); ++i) {
    const manifestFile x = a.Files[i];
    const manifestFile y = b.Files[i];
    if (x.Path != y.Path || x.Size != y.Size || x.Hash != y.Hash || x.Keep != y.Keep ||
        x.Exec != y.Exec) {
      return false;
    }
  }
  return true;
}

std::string written(const manifest& decoded) {
  talmor::JsonWriter json;
  json.beginObject().key("version").integer(decoded.Version).key("files").beginArray();
  for (const manifestFile& entry : decoded.Files) {
    json.beginObject()
        .key("p")
        .string(entry.Path)
        .key("s")
        .integer(entry.Size)
        .key("h")
        .string(entry.Hash)
        .key("keep")
        .boolean(entry.Keep)
        .key("x")
        .boolean(entry.Exec)
        .endObject();
  }
  return json.endArray().endObject().take();
}

}  // namespace

// The body streamed in two blocks split where its first byte says, decoded as the general
// reader decodes it whole.
void requireStreamingAgrees(const std::string& body, const talmor::Result<manifest>& whole) {
  talmor::ManifestDecoder decoder;
  const size_t split = body.empty() ? 0 : static_cast<unsigned char>(body[0]) % body.size();
  decoder.feed(body.data(), split);
  decoder.feed(body.data() + split, body.size() - split);
  talmor::Result<manifest> streamed = decoder.finish();
  require(streamed.ok() == whole.ok());
  if (whole.ok()) {
    require(sameEntries(streamed.value(), whole.value()));
  } else {
    require(streamed.error().text() == whole.error().text());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  talmor::Result<manifest> parsed = talmor::parseManifestTree(body);
  requireStreamingAgrees(body, parsed);
  const std::string again = parsed.ok() ? written(parsed.value()) : written(manifest());
  requireStreamingAgrees(again, talmor::parseManifestTree(again));
  if (!parsed.ok()) {
    require(parsed.error().text() == "Неверный список файлов");
    return 0;
  }
  const manifest& decoded = parsed.value();
  require(!decoded.Files.empty());
  for (const manifestFile& entry : decoded.Files) {
    require(talmor::valid(entry.Path) && talmor::hashPattern(entry.Hash));
    require(entry.Size >= 0 && entry.Size <= 8589934592);
  }
  talmor::Result<manifest> extended = talmor::parseManifest(body + "]\x01{\"files\":");
  require(extended.ok() && sameEntries(extended.value(), decoded));
  talmor::Result<manifest> reread = talmor::parseManifest(written(decoded));
  require(reread.ok() && sameEntries(reread.value(), decoded));
  return 0;
}
