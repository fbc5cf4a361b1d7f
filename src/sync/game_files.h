#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/temp_file.h"

namespace talmor {

/// The name every temporary file of a pass starts with, in the client folder and beside the
/// index; random decimal digits follow it.
inline constexpr char kPassTempPrefix[] = ".talmor-";

/// The name prefix of a part of an object kept between downloads, beside the file it is
/// for; the object's digest text follows it. Never a final file: a part is only ever renamed
/// into place once the whole object is verified.
inline constexpr char kKeptPartPrefix[] = ".talmor-part-";

/// Objects at least this large keep what arrived when their download ends early.
inline constexpr int64_t kKeptPartFloor = 1 << 20;

/// Where the part of the object `digest` waits in `folder`.
std::string keptPartPath(const std::string& folder, const std::string& digest);

/// Whether a kept part of the object with this digest text is still wanted.
using WantedPart = std::function<bool(std::string_view digest)>;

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
