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

/// Says, for the length of a pass that writes into the game folder, that a pass is at work
/// there: a marker file in the game folder, held locked, removed when the pass ends. A marker
/// found at the start that no other pass holds was left by a pass that was cut off, so the
/// temporary files it may have left behind are removed then, and only then: a pass that ended
/// normally leaves none, and walking a large client folder on every pass would cost more than
/// the pass itself.
class PassMarker {
 public:
  /// Places the marker in `root`, and removes the leftovers of a cut-off pass from `root` and
  /// everything below `clientFolder`: its temporary files, and the kept parts that `wanted`
  /// does not want. Failures only mean no marker: the pass goes on.
  PassMarker(const std::string& root, const std::string& clientFolder,
             const WantedPart& wanted = {});
  ~PassMarker();

  /// Leaves the marker when the pass ends, so that the next pass sweeps: this one kept parts
  /// that a later manifest may no longer want.
  void sweepNext() { sweepNext_ = true; }
  PassMarker(const PassMarker&) = delete;
  PassMarker& operator=(const PassMarker&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
  bool owned_ = false;  // this pass holds the marker and removes it at the end
  bool sweepNext_ = false;
};

/// Removes the files named kPassTempPrefix followed by decimal digits only in `folder` itself,
/// and, when `recursive`, in every folder below it, with the kept parts that `wanted` does not
/// want (none without it); symbolic links are never followed and nothing else is touched.
/// Failures are ignored.
void removePassTemporaries(const std::string& folder, bool recursive,
                           const WantedPart& wanted = {});

}  // namespace talmor
