#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/temp_file.h"
#include "sync/manifest.h"

namespace talmor {

/// One download under way, holding one of the eight connections a pass uses. A delta download
/// fetches its ranges on more connections only while fewer than eight are taken, so that a
/// pass with one large changed file uses the connections its idle workers leave, and a pass
/// never needs more than its eight.
class ConnectionSlot {
 public:
  static constexpr int kConnections = 8;
  ConnectionSlot();  // always taken: every worker has its connection
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  /// Takes one more slot if one is free.
  static bool trySpare();
  static void releaseSpare();
};

/// A file on the disk that the local index records with the content a download wants.
struct SameContent {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // as recorded: a file changed since is not taken
};

/// Builds the file of `entry` from what the disk already holds, in a new temporary file in
/// `folder` (the target's folder, made if missing) with the mode the file ends with:
/// - a whole file of the same content (`sameContent`, for a file that moved or was copied);
/// - else, for an object of at least 1 MiB whose old version stands at `target`, the blocks of
///   the old version that the side file "o/<digest>.blocks" still lists, wherever they moved
///   to, and only the missing ranges of "o/<digest>" from the mirrors.
/// The result has been checked for the entry's size and SHA-256. Nothing when this way is
/// closed: no such file, no sound side file for this very object, a mirror that ignores ranges
/// or breaks off, a file that does not verify; the caller then downloads the whole object as
/// ever, and the player sees no difference but the time. Progress: bytes taken from the disk
/// are taken off the transfer's expected total, the ranges count as received.
std::optional<TempFile> buildFromDisk(const std::string& folder, const std::string& target,
                                      const manifestFile& entry,
                                      const std::vector<SameContent>& sameContent);

}  // namespace talmor
