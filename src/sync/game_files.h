#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/temp_file.h"

namespace talmor {

/// The name every temporary file of a pass starts with, in the client folder and beside the
/// index; random decimal digits follow it.
inline constexpr char kPassTempPrefix[] = ".talmor-";

/// A whole file written through a temporary file beside its place (mode 0600) and one rename
/// over it: a reader, and a kill at any moment, finds the old content or the new, never a part.
/// The temporary file is removed on every way out unless commit() renamed it into place.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path) : path_(std::move(path)) {}

  /// Appends `size` bytes; the first error sticks and later calls do nothing.
  void write(const char* data, size_t size);
  /// Closes the temporary file and renames it over the path; the first error of the way there.
  Error commit();

 private:
  std::string path_;
  std::optional<TempFile> file_;
  Error error_;
};

/// FileReplacement of `path` with `data`.
Error replaceFile(const std::string& path, std::string_view data);

}  // namespace talmor
