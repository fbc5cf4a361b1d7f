// Unpacks arbitrary archive bytes as a launcher package into an emptied folder. Whatever the
// bytes, nothing may appear beside that folder, nothing inside it may be a link or lead out of
// it, only the bundle folder may be made, and every folder and file gets the package's modes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "unpack_check.h"
#include "update/app_unpacker.h"

namespace {

using talmor::fuzz::require;

talmor::fuzz::UnpackScratch& scratch() {
  static talmor::fuzz::UnpackScratch instance;
  return instance;
}

void checkUnpacked(const std::string& relative, const struct stat& status) {
  require(relative == "Talmor.app" || relative.starts_with("Talmor.app/"));
  if (S_ISDIR(status.st_mode)) {
    require((status.st_mode & 07777) == 0755);
  } else {
    require(S_ISREG(status.st_mode));
    const mode_t mode = status.st_mode & 07777;
    require(mode == 0644 || mode == 0755);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch().prepare(data, size);
  talmor::Error error = talmor::unpackApp(scratch().archive(), scratch().dest());
  scratch().checkNothingBeside();
  scratch().walkDest(checkUnpacked);
  if (error.failed()) {
    const std::string& text = error.text();
    require(text == "Некорректный путь в обновлении" ||
            text == "Некорректный файл в обновлении" || text == "Ошибка распаковки обновления" ||
            talmor::fuzz::readerOrSystemText(text, scratch()));
  }
  return 0;
}
