/*
 * Writes a mirror's client folder, storing each content under its SHA-256 digest and listing it in
 * a JSON manifest. objectUri() derives the same name from the content alone.
 */
#include "support/mirror_tree.h"

#include "core/digest.h"
#include "core/json_writer.h"
#include "support/temp_dir.h"

namespace talmor::test {

void writeMirrorTree(const std::string& root, const std::vector<MirrorFile>& files,
                     const std::string& manifestName) {
  const std::string folder = root + "/client";
  JsonWriter manifest;
  manifest.beginObject().key("version").integer(1).key("files").beginArray();
  for (const MirrorFile& file : files) {
    const std::string digest = sha256Hex(file.content);
    // Files with equal content share one object file, while each keeps its own manifest entry.
    writeTestFile(folder + "/o/" + digest, file.content);
    manifest.beginObject().key("p").string(file.path);
    manifest.key("s").integer(static_cast<int64_t>(file.content.size())).key("h").string(digest);
    // The flags are written only when true. A plain file "a" holding "abc" gets just p "a", s 3
    // and h, the digest.
    if (file.exec) manifest.key("x").boolean(true);
    if (file.keep) manifest.key("keep").boolean(true);
    manifest.endObject();
  }
  manifest.endArray().endObject();
  writeTestFile(folder + "/" + manifestName, manifest.text());
}

std::string objectUri(const std::string& content) { return "/client/o/" + sha256Hex(content); }

}  // namespace talmor::test
