#pragma once

#include <string>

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

}  // namespace talmor
