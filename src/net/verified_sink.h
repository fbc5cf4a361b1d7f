#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/error.h"
#include "core/temp_file.h"

namespace talmor {

/// Where one verified download goes: a file beside its final place, hashed (SHA-256) as it
/// grows, never longer than a limit, and put in place by one rename only once its length and
/// digest are the ones announced. Blocks come in order from anywhere: a mirror's body, or bytes
/// already on the disk.
///
/// With a kept path, what arrived stays there when the download ends early (a failure, or the
/// process cut off), and a later sink for the same object goes on from it: its bytes are hashed
/// first and held() tells how many there are. While a sink works on a kept part it holds it
/// locked; a second sink for the same object at the same time writes a temporary file of its
/// own instead. Without a kept path (or when the part is taken) the file is a new temporary
/// file, removed on every way out but commit().
class VerifiedSink {
 public:
  struct Place {
    std::string folder;    // the temporary file's folder: the final file's
    std::string prefix;    // the temporary file's name prefix
    mode_t mode = 0600;    // the mode the final file gets
    uint64_t limit = 0;    // write() takes no byte past this many
    std::string keptPath;  // where a part waits between attempts; empty: nothing is kept
    bool makeFolders = false;  // make the missing folders to the file
    std::string shownAs;       // the name errors give the file (the final one); empty: its own
  };

  explicit VerifiedSink(Place place) : place_(std::move(place)) {}
  /// Keeps a kept part that holds bytes; removes everything else that was not committed.
  ~VerifiedSink();
  VerifiedSink(const VerifiedSink&) = delete;
  VerifiedSink& operator=(const VerifiedSink&) = delete;

  /// Takes on the kept part when one is on the disk and no other sink holds it, hashing its
  /// bytes (a part longer than the limit is emptied). Nothing changes on the disk without one.
  Error resumeKept();
  /// Opens the file if it is not open yet: the kept part (made now) or a new temporary file.
  /// With `makeFolders`, the folders to it are made (0700) when it cannot be created.
  Error open();
  bool isOpen() const { return file_.has_value(); }

  /// The bytes the file holds.
  uint64_t held() const { return held_; }
  /// Appends a block, as far as the limit; false once the limit is reached or writing failed
  /// (error() then tells).
  bool write(const char* data, size_t size);
  const Error& error() const { return error_; }
  /// Lets go of every byte held: the file is emptied, the digest starts again.
  Error rewind();

  /// Whether the file holds exactly `size` bytes whose digest text is `digest`.
  bool matches(uint64_t size, const std::string& digest);
  /// The open file's descriptor (-1 when none).
  int fd() const { return file_ ? file_->fd() : -1; }
  /// Closes the file; the close error, if any.
  Error close();
  /// Puts the file over `target` in one step (TempFile::commit, with its flushes and the
  /// folder's at `folder` strength); nothing is kept afterwards.
  Error commit(const std::string& target, std::optional<Flush> folder = Flush::Ordered);
  /// Removes the file, kept part included.
  void discard();
  /// Closes the file and hands it over as it is: the caller owns it from now on.
  std::string release();
  /// Whether this sink, going away now, leaves its kept part on the disk.
  bool keepsPart() const { return file_ && kept_ && held_ > 0; }

 private:
  Error takeKept();
  Error hashHeld();

  Place place_;
  std::optional<TempFile> file_;
  bool kept_ = false;         // file_ is the kept part
  bool keptRefused_ = false;  // the kept part is another sink's, or unusable
  uint64_t held_ = 0;
  std::optional<Sha256> digest_{std::in_place};
  std::optional<std::string> hex_;  // the digest text once the stream is ended
  Error error_;
};

/// Removes the files in `folder` whose names start with `prefix`, except `kept`: the parts kept
/// for objects no longer wanted. Failures are ignored.
void removeOtherParts(const std::string& folder, std::string_view prefix,
                      std::string_view kept);

}  // namespace talmor
