#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/temp_file.h"
#include "sync/game_files.h"
#include "sync/manifest.h"

namespace talmor {

/// Whether a file named `name` that a pass finds in the game folder or below the client folder
/// is the leftover of a pass that was cut off: a temporary file of a pass, or a spool file
/// caught between its making and its removal.
bool isPassLeftover(std::string_view name);

/// The hold of one pass on the game folder, for the whole of the pass. Every pass holds a
/// shared lock on the lasting lock file `.talmor-lock` and, under it, a marker of its own
/// (`.talmor-pass-<digits>`, itself locked), and makes temporary files there only while it
/// holds both. A marker that no pass holds was left by a pass that was cut off; its leftovers
/// are removed only under the exclusive lock, which nobody holds beside it, so that no
/// running pass can lose a file to it. That is tried once the manifest is known, so that no
/// path it lists is ever taken for a leftover, and again at the end: a pass cut off beside a
/// running one is cleaned up after by whichever pass is alone first. A pass that finds no
/// such marker never walks the client folder.
///
/// The locks are the system's file locks: a killed pass releases them with its process.
/// Failures only mean no lock and no marker: the pass goes on.
class PassLock {
 public:
  /// Takes the shared lock in `root` (waiting while another pass removes leftovers) and
  /// places this pass's marker.
  PassLock(const std::string& root, const std::string& clientFolder);
  /// Removes the leftovers of cut-off passes from `root` and everything below the client
  /// folder when no other pass is running, leaving alone every path that `files` lists.
  /// To be called when this pass has no temporary file of its own in the folder; `files` must
  /// outlive this object, whose end tries the same.
  void sweepIfAlone(const ManifestFiles& files);
  /// Removes the marker, then sweeps as above if the manifest was known and no other pass runs.
  ~PassLock();

  /// Leaves this pass's marker behind when it ends, as a cut-off pass does, so that the next
  /// pass sweeps: this one kept parts of downloads that a later manifest may no longer want.
  void sweepNext() { sweepNext_ = true; }
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;

 private:
  void trySweep();

  std::string root_;
  std::string clientFolder_;
  int lock_ = -1;
  std::optional<TempFile> marker_;
  const ManifestFiles* files_ = nullptr;  // known once sweepIfAlone() ran
  bool sweepNext_ = false;
};

/// Removes the leftovers of a pass (isPassLeftover) in `folder` itself, and, when `recursive`,
/// in every folder below it, except those whose lowercased path relative to `folder` is in
/// `keep`, and, with `wanted`, the kept parts of downloads (kKeptPartPrefix) whose object it
/// does not want; symbolic links are never followed and nothing else is touched. Failures are
/// ignored.
void removePassLeftovers(const std::string& folder, bool recursive,
                         const std::set<std::string>& keep = {},
                         const WantedPart& wanted = {});

}  // namespace talmor
