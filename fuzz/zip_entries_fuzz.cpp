// Reads the input as a list of archive entries (name, maker system, external attributes,
// folder or file, stored or deflated, data), writes a well-formed archive of them with libzip
// and unpacks it with both unpackers. Mutating raw archive bytes mostly breaks checksums and
// headers; whole archives reach the rules on names, kinds, modes and folder clashes. The same
// checks hold as for raw bytes, and nothing may be unpacked that no entry of the archive names.
#include <sys/stat.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/release_unpack.h"
#include "unpack_check.h"
#include "update/app_unpacker.h"

namespace {

using talmor::fuzz::require;

constexpr size_t kMostEntries = 24;

struct Entry {
  std::string name;
  uint8_t system = 3;
  uint32_t external = 0;
  bool folder = false;
  bool deflate = false;
  std::string data;
};

// Takes bytes off the front of the input; runs dry with zeros and empty texts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  uint32_t word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }
  std::string text(size_t most) {
    size_t length = std::min<size_t>(byte() % (most + 1), size_ - std::min(size_, offset_));
    std::string out(reinterpret_cast<const char*>(data_) + offset_, length);
    offset_ += length;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

std::vector<Entry> readEntries(Input& input) {
  std::vector<Entry> entries;
  while (!input.empty() && entries.size() < kMostEntries) {
    Entry entry;
    const uint8_t flags = input.byte();
    entry.folder = flags & 1;
    entry.deflate = flags & 2;
    entry.name = input.text(80);
    entry.system = input.byte();
    entry.external = input.word();
    entry.data = input.text(64);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// False when libzip will not write such an archive (a name it refuses, a name given twice).
bool writeArchive(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  require(archive != nullptr);
  for (const Entry& entry : entries) {
    zip_int64_t index;
    if (entry.folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source =
          zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      require(source != nullptr);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0 ||
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         entry.system, entry.external) != 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1) != 0) {
      zip_discard(archive);
      return false;
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

talmor::fuzz::UnpackScratch& scratch() {
  static talmor::fuzz::UnpackScratch instance;
  return instance;
}

// The names of the archive's entries, as stored and in each way the reader presents them
// (by its guess, and by the format's rule: names without the UTF-8 flag read as code page 437
// and handed out as UTF-8).
// Nothing when libzip cannot read back what it wrote (a name that holds a signature of the
// archive's end records where the reader looks for them).
std::optional<std::vector<std::string>> archiveNames(const std::string& path) {
  std::vector<std::string> names;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return std::nullopt;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    for (zip_flags_t flags :
         {zip_flags_t{0}, zip_flags_t{ZIP_FL_ENC_RAW}, zip_flags_t{ZIP_FL_ENC_STRICT}}) {
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), flags);
      if (name != nullptr) names.emplace_back(name);
    }
  }
  zip_discard(archive);
  return names;
}

// Whether one of `names`, with one trailing "/" dropped, is `relative` or lies below it.
bool named(const std::vector<std::string>& names, const std::string& relative) {
  for (std::string name : names) {
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name == relative || name.starts_with(relative + "/")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const std::vector<Entry> entries = readEntries(input);
  // libzip writes no file at all for an archive without entries.
  if (entries.empty()) return 0;
  scratch().emptyDest();
  if (!writeArchive(scratch().archive(), entries)) return 0;
  const std::optional<std::vector<std::string>> read = archiveNames(scratch().archive());
  if (!read) return 0;
  const std::vector<std::string>& names = *read;

  talmor::Error app = talmor::unpackApp(scratch().archive(), scratch().dest());
  scratch().checkNothingBeside();
  scratch().walkDest([&](const std::string& relative, const struct stat& status) {
    talmor::fuzz::checkAppUnpacked(relative, status);
    require(named(names, relative));
  });
  if (app.failed()) require(talmor::fuzz::appUnpackText(app.text(), scratch()));

  scratch().emptyDest();
  talmor::Error release = talmor::unpack(scratch().archive(), scratch().dest(), "bin/Game.exe");
  scratch().checkNothingBeside();
  scratch().walkDest([&](const std::string& relative, const struct stat& status) {
    talmor::fuzz::checkReleaseUnpacked(relative, status);
    require(named(names, relative));
  });
  if (release.ok()) require(named(names, "bin/Game.exe"));
  return 0;
}
