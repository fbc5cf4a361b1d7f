// Writes arbitrary bytes as sync-index.json and reads them back as the local index. Whatever
// the bytes, reading never fails; the entries it keeps, written out and read again, are the
// same entries in a file that counts as up to date; and a file only counts as up to date when
// it holds exactly what writing its entries would give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/file_system.h"
#include "core/temp_file.h"
#include "sync/local_index.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const std::string& indexFile() {
  static talmor::TempFolder folder = [] {
    talmor::Result<talmor::TempFolder> made = talmor::TempFolder::create(
        std::filesystem::temp_directory_path().string(), "talmor-fuzz-");
    require(made.ok());
    return std::move(made).value();
  }();
  static const std::string file = talmor::joinPath(folder.path(), "sync-index.json");
  return file;
}

bool sameEntries(const talmor::LocalIndex& a, const talmor::LocalIndex& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string& path = indexFile();
  require(!talmor::writeFile(path, bytes, 0600).failed());
  talmor::StoredIndex stored = talmor::loadLocalIndex(path);
  const std::string encoded = talmor::encodeLocalIndex(stored.entries);
  require(stored.upToDate == (encoded == bytes));

  talmor::writeLocalIndex(path, stored.entries);
  talmor::StoredIndex reread = talmor::loadLocalIndex(path);
  require(reread.upToDate);
  require(sameEntries(reread.entries, stored.entries));
  return 0;
}
