#include "release/release_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "net/verified_sink.h"
#include "release/release_fetch.h"
#include "release/release_json.h"
#include "release/release_unpack.h"

namespace talmor {
namespace {

// installed.json holds one record we wrote ourselves. Its Message came from a release.json of
// at most 1 MiB, so the record is below 768 KiB, and writing it out again escapes a byte into
// at most six; anything longer than this is no record of ours.
constexpr size_t kInstalledLimit = 8 * 1048576;
const char kRejected[] = "Версия отклонена";

struct Installed {
  bool present = false;
  Release release;
};

// Reads installed.json, at most kInstalledLimit + 1 bytes of it. A missing file means that
// nothing is installed yet; any other failure is the system's own.
Result<std::optional<std::string>> readInstalled(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return systemError("open", path, errno);
  }
  std::string text;
  char block[16 * 1024];
  while (text.size() <= kInstalledLimit) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// A record that is not one of ours counts as none: the usual remains of a power cut that came
// between its creation and its data reaching the disk, which would otherwise refuse every
// release for good. It only ever held a release that was signed, as every offer is.
Error checkInstalled(const std::string& dir, const Release& offered) {
  Result<std::optional<std::string>> text = readInstalled(joinPath(dir, "installed.json"));
  if (!text.ok()) return text.error();
  if (!text.value()) return Error::none();
  Release installed;
  if (text.value()->size() > kInstalledLimit || !decodeRelease(*text.value(), &installed)) {
    return Error::none();
  }
  if (installed.Version > offered.Version ||
      (installed.Version == offered.Version && installed.SHA256 != offered.SHA256)) {
    return Error(kRejected);
  }
  return Error::none();
}

bool intact(const std::string& path, const std::string& digest) {
  FileDigest found = sum(path);
  return found.error.ok() && found.digest == digest;
}

// One download of <SHA256>.zip into `download`, going on from what it holds.
Error fetchArchive(VerifiedSink& download, const std::string& digest) {
  Error opened = download.open();
  if (opened.failed()) return opened;
  const auto from = static_cast<int64_t>(download.held());
  Error fetched = fetchFrom(
      digest + ".zip", from > kReleaseArchiveLimit ? 0 : from,
      [&download](int64_t start) { return start == 0 ? download.rewind() : Error::none(); },
      [&download](std::string_view bytes) {
        download.write(bytes.data(), bytes.size());
        return download.error();
      },
      kReleaseArchiveLimit);
  // What the disk refused is not kept.
  if (download.error().failed()) download.discard();
  Error closed = download.close();
  if (fetched.failed()) return fetched;
  return closed;
}

// Downloads <SHA256>.zip beside its final place, hashed as it arrives, and moves it there only
// once its digest is right. What arrived before a failure stays as the archive's kept part,
// and the next installation goes on from there; a kept part whose bytes turn out wrong costs
// one whole download more.
Error downloadArchive(const std::string& dir, const std::string& digest,
                      const std::string& archive) {
  // Only the part of the archive being installed is worth going on with.
  removeOtherParts(dir, kArchivePartPrefix, kArchivePartPrefix + digest);
  for (int round = 0;; ++round) {
    VerifiedSink download({dir, kArchiveTempPrefix, 0600,
                           static_cast<uint64_t>(kReleaseArchiveLimit) + 1,
                           joinPath(dir, kArchivePartPrefix + digest)});
    Error kept = download.resumeKept();
    if (kept.failed()) return kept;
    const bool resumed = download.held() > 0;
    Error fetched = fetchArchive(download, digest);
    if (fetched.failed()) return fetched;
    if (download.matches(download.held(), digest)) return download.commit(archive);
    download.discard();
    if (!resumed || round > 0) return Error("Контрольная сумма не совпала");
  }
}

Error recordInstalled(const std::string& dir, const Release& release) {
  const std::string json = encodeRelease(release);
  Result<TempFile> created = TempFile::create(dir, kStateTempPrefix, 0600);
  if (!created.ok()) return created.error();
  TempFile& state = created.value();
  Error written = state.write(json.data(), json.size());
  if (written.failed()) return written;
  Error closed = state.close();
  if (closed.failed()) return closed;
  // The one record of what is installed: it must outlast a power cut once install succeeds.
  return state.commit(joinPath(dir, "installed.json"), Flush::Durable);
}

}  // namespace

Error install(const std::string& dir, const Release& release, bool play) {
  Error made = makeFolders(dir, 0700);
  if (made.failed()) return made;
  Error checked = checkInstalled(dir, release);
  if (checked.failed()) return checked;

  const std::string archive = joinPath(dir, release.SHA256 + ".zip");
  if (!intact(archive, release.SHA256)) {
    Error downloaded = downloadArchive(dir, release.SHA256, archive);
    if (downloaded.failed()) return downloaded;
  }

  Result<TempFolder> unpacked = TempFolder::create(dir, kExtractionTempPrefix, 0700);
  if (!unpacked.ok()) return unpacked.error();
  Error sound = unpack(archive, unpacked.value().path(), release.Entry);
  if (sound.failed()) return sound;

  Error recorded = recordInstalled(dir, release);
  if (recorded.failed()) return recorded;
  if (play) return Error("Клиент требует Windows");
  return Error::none();
}

}  // namespace talmor
