#pragma once

#include <sys/stat.h>

#include <string>

#include "core/error.h"

namespace talmor {

/// Reads the status of many paths below one folder. The folder is opened once, so each look-up
/// walks only the relative part: thousands of files cost a fraction of full-path look-ups.
/// Not for concurrent use.
class FolderStatus {
 public:
  explicit FolderStatus(std::string folder);
  ~FolderStatus();
  FolderStatus(const FolderStatus&) = delete;
  FolderStatus& operator=(const FolderStatus&) = delete;

  /// The status of `folder`/`relative`, following symbolic links, exactly as statFollow() gives
  /// it for the joined path (the system's error with that path when it cannot be read).
  Result<struct stat> status(const std::string& relative) const;

 private:
  std::string folder_;
  int fd_ = -1;  // -1: the folder could not be opened; every look-up then uses the full path
};

}  // namespace talmor
