/*
 * Replaces whole files through a temporary file, which the first write() creates and commit()
 * renames over the path, and builds the paths of kept parts.
 */
#include "sync/game_files.h"

#include "core/file_system.h"

namespace talmor {

void FileReplacement::write(const char* data, size_t size) {
  if (error_.failed()) return;
  if (!file_) {
    Result<TempFile> made = TempFile::create(parentFolder(path_), kPassTempPrefix, 0600, path_);
    if (!made.ok()) {
      error_ = made.error();
      return;
    }
    file_.emplace(std::move(made).value());
  }
  error_ = file_->write(data, size);
}

Error FileReplacement::commit() {
  // With nothing written there is no temporary file yet; an empty write creates it, so the path
  // becomes an empty file.
  if (!file_ && error_.ok()) write("", 0);
  if (error_.failed()) return error_;
  return file_->commit(path_);
}

Error replaceFile(const std::string& path, std::string_view data) {
  FileReplacement file(path);
  file.write(data.data(), data.size());
  return file.commit();
}

std::string keptPartPath(const std::string& folder, const std::string& digest) {
  return joinPath(folder, kKeptPartPrefix + digest);
}

}  // namespace talmor
