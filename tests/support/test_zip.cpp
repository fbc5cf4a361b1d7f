/*
 * Builds ZIP archives in two steps: chained calls queue entries, and write() then hands them to
 * libzip in that order. libzip reads the contents only when the archive is closed, so queued bytes
 * and source files must stay in place until then. Entries of zeros come from a callback that makes
 * bytes on demand. A finished archive can still be altered on disk with replaceBytes, which goes
 * through the file helpers of the temporary folder support.
 */
#include "support/test_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

#include "support/temp_dir.h"

namespace talmor::test {
namespace {

// Size and read position of one made-up entry. write() allocates it, and the callback deletes it
// when libzip frees the source.
struct ZeroSource {
  explicit ZeroSource(uint64_t total) : size(total) { zip_error_init(&error); }
  ~ZeroSource() { zip_error_fini(&error); }
  uint64_t size;
  uint64_t offset = 0;
  zip_error_t error;
};

// libzip drives the source through commands, and the meaning of `data`, `length` and the result
// depends on the command.
zip_int64_t zeroCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* zeros = static_cast<ZeroSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Rewinding on open makes each pass deliver the full size again.
      zeros->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // A result of 0 marks the end of the data. With 10000 zeros and a buffer of 8192, the reads
      // return 8192, 1808 and then 0.
      const uint64_t n = std::min<uint64_t>(length, zeros->size - zeros->offset);
      std::memset(data, 0, n);
      zeros->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* status = static_cast<zip_stat_t*>(data);
      zip_stat_init(status);
      status->size = zeros->size;
      // Only fields flagged in `valid` count, so the size is all this source announces.
      status->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&zeros->error, data, length);
    case ZIP_SOURCE_FREE:
      delete zeros;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list has to end with -1. Seeking is not offered, so the zeros are read from front to
      // back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            -1);
    default:
      return -1;
  }
}

}  // namespace

TestZip& TestZip::folder(const std::string& name, uint32_t unixMode) {
  // The upper 16 bits of the external attributes hold the Unix mode: 040755 is 0x41ED, stored as
  // 0x41ED0000.
  entries_.push_back({name, Entry::Folder, "", 0, kUnix, unixMode << 16});
  return *this;
}

TestZip& TestZip::file(const std::string& name, const std::string& data, uint32_t unixMode) {
  entries_.push_back({name, Entry::Data, data, data.size(), kUnix, unixMode << 16});
  return *this;
}

TestZip& TestZip::fileFrom(const std::string& name, const std::string& source,
                           uint32_t unixMode) {
  // Only the path is kept here; the file must still exist when write() runs.
  entries_.push_back({name, Entry::File, source, 0, kUnix, unixMode << 16});
  return *this;
}

TestZip& TestZip::zeros(const std::string& name, uint64_t size, uint32_t unixMode) {
  entries_.push_back({name, Entry::Zeros, "", size, kUnix, unixMode << 16});
  return *this;
}

TestZip& TestZip::attributes(uint8_t system, uint32_t external) {
  // Needs an entry queued before it, since back() on an empty vector is undefined.
  entries_.back().system = system;
  entries_.back().external = external;
  return *this;
}

void TestZip::write(const std::string& path) const {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr) << "zip_open " << path << ": " << code;
  for (const Entry& entry : entries_) {
    zip_int64_t index = -1;
    if (entry.kind == Entry::Folder) {
      std::string name = entry.name;
      // zip_dir_add puts the closing slash back, so the stored name ends in one either way.
      if (!name.empty() && name.back() == '/') name.pop_back();
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = nullptr;
      if (entry.kind == Entry::Data) {
        // The final 0 leaves the bytes owned by `entries_`; libzip borrows them until zip_close.
        source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      } else if (entry.kind == Entry::File) {
        source = zip_source_file(archive, entry.data.c_str(), 0, -1);
      } else {
        source = zip_source_function(archive, zeroCallback, new ZeroSource(entry.size));
      }
      ASSERT_NE(source, nullptr) << zip_strerror(archive);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // libzip takes over the source only when adding succeeds. Otherwise it is freed here, which
      // for zeros also deletes the ZeroSource through the callback.
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    if (entry.kind == Entry::Zeros) {
      // Only zeros: the fastest level squeezes them as well as any other.
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                               entry.system, entry.external),
              0);
  }
  // The entries are read, compressed and written here, so a missing source file may show up only
  // now.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void replaceBytes(const std::string& path, const std::string& from, const std::string& to) {
  // Equal lengths keep the sizes and offsets recorded in the archive valid. An entry's name stands
  // in both its local header and the central directory, and the loop changes both.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = readTestFile(path);
  size_t replaced = 0;
  for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size()) {
    bytes.replace(at, from.size(), to);
    ++replaced;
  }
  ASSERT_GT(replaced, 0u) << "no " << from << " in " << path;
  writeTestFile(path, bytes);
}

TestZip launcherPackage(const std::string& executable) {
  TestZip zip;
  zip.folder("Talmor.app/")
      .folder("Talmor.app/Contents/")
      .file("Talmor.app/Contents/Info.plist", "<plist/>\n")
      .folder("Talmor.app/Contents/MacOS/")
      .fileFrom("Talmor.app/Contents/MacOS/Talmor", executable, 0100755);
  return zip;
}

std::string arm64Fixture() { return std::string(TALMOR_MACHO_FIXTURES) + "/main-arm64"; }
std::string x86_64Fixture() { return std::string(TALMOR_MACHO_FIXTURES) + "/main-x86_64"; }
std::string universalFixture() { return std::string(TALMOR_MACHO_FIXTURES) + "/main-universal"; }

}  // namespace talmor::test
