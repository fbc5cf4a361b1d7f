#include "sync/download.h"

#include <sys/stat.h>

#include <cstring>

#include "core/file_system.h"
#include "net/verified_sink.h"
#include "sync/game_files.h"
#include "sync/mirror_request.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

// The received bytes count on the progress record as they arrive. A part kept from an earlier
// attempt is no transfer of this one: its bytes leave the expected total instead, as those a
// delta download takes from the disk do, so that the speed and the time left speak of the
// network alone; should the whole object come again after all, they are expected again.
Error fetchInto(VerifiedSink& sink, const manifestFile& entry, bool* resumed) {
  const auto size = static_cast<uint64_t>(entry.Size);
  Error kept = sink.resumeKept();
  if (kept.failed()) return kept;
  if (sink.held() > size) {
    Error emptied = sink.rewind();
    if (emptied.failed()) return emptied;
  }
  int64_t keptBytes = 0;
  if (sink.held() > 0) {
    *resumed = true;
    keptBytes = static_cast<int64_t>(sink.held());
    progressState().changeExpected(-keptBytes);
    if (sink.matches(size, entry.Hash)) return Error::none();
  }
  Error opening;
  ResumableBody body;
  body.held = [&] { return static_cast<int64_t>(sink.held()); };
  // Runs once a mirror has answered, so that nothing on disk changes when no mirror does.
  body.answered = [&](int64_t start) {
    if (start > 0) {
      *resumed = true;
      return true;
    }
    progressState().changeExpected(keptBytes);
    keptBytes = 0;
    opening = sink.rewind();
    if (opening.ok()) opening = sink.open();
    return opening.ok();
  };
  MirrorResult fetched = syncRequestResuming(
      "o/" + entry.Hash,
      [&](const char* data, size_t length) {
        const uint64_t before = sink.held();
        const bool more = sink.write(data, length);
        progressState().write(static_cast<int64_t>(sink.held() - before));
        return more;
      },
      body);
  // What the disk refused is not kept: a full disk must not stay full of it.
  if (opening.failed() || sink.error().failed()) sink.discard();
  if (opening.failed()) return opening;
  if (fetched.requestError.failed()) return fetched.requestError;
  if (sink.error().failed()) return sink.error();
  return fetched.bodyError;
}

}  // namespace

Error download(const std::string& clientFolder, const manifestFile& entry, struct stat* written,
               bool* keptPart, const std::vector<SameContent>& sameContent) {
  const ConnectionSlot slot;
  const std::string target = joinPath(clientFolder, entry.Path);
  VerifiedSink::Place place{parentFolder(target), kPassTempPrefix,
                            static_cast<mode_t>(entry.Exec ? 0700 : 0600),
                            static_cast<uint64_t>(entry.Size) + 1, "", true, target};
  if (entry.Size >= kKeptPartFloor) place.keptPath = keptPartPath(place.folder, entry.Hash);
  // A part kept from a download cut off goes on where it stopped, which costs the least.
  struct stat part;
  if (place.keptPath.empty() || ::lstat(place.keptPath.c_str(), &part) != 0) {
    std::optional<TempFile> built = buildFromDisk(place.folder, target, entry, sameContent);
    if (built) {
      if (written != nullptr && ::fstat(built->fd(), written) != 0) {
        std::memset(written, 0, sizeof *written);
      }
      // Its folder is flushed with the pass's others (FolderFlushes), as below.
      return built->commit(target, std::nullopt);
    }
  }
  // A kept part whose bytes are not the object's shows only at the end: the object is then
  // fetched once more, whole.
  for (int round = 0;; ++round) {
    VerifiedSink sink(place);
    bool resumed = false;
    Error fetched = fetchInto(sink, entry, &resumed);
    if (fetched.failed()) {
      if (keptPart != nullptr) *keptPart = sink.keepsPart();
      return fetched;
    }
    if (written != nullptr && ::fstat(sink.fd(), written) != 0) {
      std::memset(written, 0, sizeof *written);
    }
    // Left open: commit() flushes through this descriptor, then closes it and reports its close
    // error, where closing it here would make it open the file again for the flush.
    // The pass flushes the folders of its downloads once each, before its index vouches for
    // them (FolderFlushes); one flush per file would cost more than the download.
    if (sink.matches(static_cast<uint64_t>(entry.Size), entry.Hash)) {
      return sink.commit(target, std::nullopt);
    }
    sink.discard();
    if (!resumed || round > 0) return Error("Файл " + entry.Path + " повреждён при загрузке");
  }
}

}  // namespace talmor
