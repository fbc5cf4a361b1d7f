#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace talmor {

/// `folder` + "/" + `name`, with exactly one separator between them.
std::string joinPath(const std::string& folder, const std::string& name);

/// The parent folder of `path` ("." for a bare name).
std::string parentFolder(const std::string& path);

/// The last element of `path`.
std::string baseName(const std::string& path);

/// Creates `path` and every missing parent with `mode`. An existing folder is fine and keeps
/// its mode; anything else standing in the way gives the system's error with the path.
Error makeFolders(const std::string& path, mode_t mode);

/// Removes `path` with everything below it. A missing path is not an error.
Error removeAll(const std::string& path);

/// The status of `path`, following symbolic links.
Result<struct stat> statFollow(const std::string& path);

/// Modification time of a status in nanoseconds since the Unix epoch.
int64_t modificationNanos(const struct stat& status);

/// Reads at most `limit` bytes of the file; the system's error if it cannot be opened or read.
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);

/// Writes all `size` bytes to `fd`, going on after short writes and interruptions; the
/// system's error with `path` otherwise.
Error writeAll(int fd, const void* data, size_t size, const std::string& path);

/// Creates or truncates `path` (new files get `mode`) and writes `data` in place.
Error writeFile(const std::string& path, const std::string& data, mode_t mode);

/// True when `a` and `b` both read whole as files with the same length and bytes; false when
/// either cannot be opened or read. Compared block by block, so that neither is ever held
/// whole.
bool sameContents(const std::string& a, const std::string& b);

/// Resolves every symbolic link in `path`; the system's error when that fails.
Result<std::string> resolveLinks(const std::string& path);

}  // namespace talmor
