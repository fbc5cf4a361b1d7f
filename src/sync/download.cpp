#include "sync/download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/temp_file.h"
#include "sync/game_files.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

// One streaming pass of an object into its temporary file, its digest and the progress count.
class ObjectCopy {
 public:
  ObjectCopy(std::string target, int64_t size, bool exec)
      : target_(std::move(target)), folder_(parentFolder(target_)),
        limit_(static_cast<uint64_t>(size) + 1),
        mode_(exec ? 0700 : 0600) {}

  // Runs once the mirror has answered, so that nothing on disk changes when no mirror does.
  bool open() {
    // Created with the mode the file ends with, so that no mode change follows. The folder is
    // nearly always there already: it is made only when the file cannot be created, which
    // spares a status call per folder level and file.
    Result<TempFile> made = TempFile::create(folder_, kPassTempPrefix, mode_, target_);
    if (!made.ok()) {
      error_ = makeFolders(folder_, 0700);
      if (error_.failed()) return false;
      made = TempFile::create(folder_, kPassTempPrefix, mode_, target_);
    }
    if (!made.ok()) {
      error_ = made.error();
      return false;
    }
    file_.emplace(std::move(made).value());
    return true;
  }

  // One more block of the body; reading ends at the limit, one byte past the announced size,
  // so that a longer body shows itself in the count.
  bool write(const char* data, size_t size) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, limit_ - copied_));
    error_ = file_->write(data, take);
    if (error_.failed()) return false;
    digest_.update(data, take);
    progressState().write(take);
    copied_ += take;
    return copied_ < limit_;
  }

  Error finish(const manifestFile& entry, const Error& bodyError, struct stat* written) {
    if (!file_) return error_;
    if (written != nullptr && ::fstat(file_->fd(), written) != 0) {
      std::memset(written, 0, sizeof *written);
    }
    Error closed = file_->close();
    if (error_.failed()) return error_;
    if (bodyError.failed()) return bodyError;
    if (closed.failed()) return closed;
    if (copied_ != static_cast<uint64_t>(entry.Size) || digest_.hexDigest() != entry.Hash) {
      return Error("Файл " + entry.Path + " повреждён при загрузке");
    }
    return Error::none();
  }

  // The pass flushes the folders of its downloads once each, before its index vouches for
  // them (FolderFlushes); one flush per file would cost more than the download.
  Error commit(const std::string& target) { return file_->commit(target, std::nullopt); }

 private:
  std::string target_;
  std::string folder_;
  uint64_t limit_;
  mode_t mode_;
  uint64_t copied_ = 0;
  Sha256 digest_;
  std::optional<TempFile> file_;  // removed on every way out unless committed
  Error error_;
};

}  // namespace

Error download(const std::string& clientFolder, const manifestFile& entry, struct stat* written) {
  const std::string target = joinPath(clientFolder, entry.Path);
  ObjectCopy copy(target, entry.Size, entry.Exec);
  MirrorResult fetched = syncRequest(
      "o/" + entry.Hash, [&](const char* data, size_t size) { return copy.write(data, size); },
      [&] { return copy.open(); });
  if (fetched.requestError.failed()) return fetched.requestError;
  Error checked = copy.finish(entry, fetched.bodyError, written);
  if (checked.failed()) return checked;
  return copy.commit(target);
}

}  // namespace talmor
