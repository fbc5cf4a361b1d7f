#include "core/folder_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_system.h"
#include "core/system_error.h"

namespace talmor {

FolderStatus::FolderStatus(std::string folder)
    : folder_(std::move(folder)),
      fd_(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderStatus::~FolderStatus() {
  if (fd_ >= 0) ::close(fd_);
}

Result<struct stat> FolderStatus::status(const std::string& relative) const {
  // A folder that could not be opened (missing, say) leaves the answer to the full path, with
  // its own error text.
  if (fd_ < 0 || relative.empty() || relative.front() == '/') {
    return statFollow(joinPath(folder_, relative));
  }
  struct stat found;
  if (::fstatat(fd_, relative.c_str(), &found, 0) != 0) {
    return systemError("stat", joinPath(folder_, relative), errno);
  }
  return found;
}

}  // namespace talmor
