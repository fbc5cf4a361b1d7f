#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "platform/platform.h"

namespace talmor {

/// Flushes the open file or folder `fd`, which is `path`, as far as `strength` asks; the
/// system's error with the path otherwise. A file is flushed before the rename that publishes
/// it, so that its name never stands for data that is not on the disk yet.
Error flushOpen(int fd, const std::string& path, Flush strength);

/// Flushes the folder `path`, so that the names renames put into it or took out of it stay.
/// A file system that cannot flush a folder at all (it answers EINVAL) is left as it is.
Error syncFolder(const std::string& path, Flush strength);

/// Flushes every regular file and folder in the tree at `path`, each folder after what it
/// holds and `path` itself last; symbolic links are not followed. The first error ends it.
Error syncTree(const std::string& path, Flush strength);

/// The folders that renames put files into, flushed once each when the files are to be vouched
/// for (by an index, say): one flush per folder instead of one per file. Safe to share between
/// tasks. Holds one path per folder, never one per file.
class FolderFlushes {
 public:
  void add(const std::string& folder);
  /// Flushes every folder added since the last call; the first error, all folders tried.
  Error flush(Flush strength);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> folders_;
};

}  // namespace talmor
