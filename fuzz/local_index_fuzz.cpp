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
#include "sync/index_format.h"
#include "scratch_file.h"

namespace {

using talmor::fuzz::require;

const std::string& indexFile() { return talmor::fuzz::scratchFile("sync-index.json"); }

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
