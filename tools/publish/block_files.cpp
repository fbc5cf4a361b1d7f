/*
 * Creates the block list beside a stored object unless a sound one is already there.
 * storeBlockFile() first validates the existing list, then streams the object through a
 * SignatureWriter into a temporary file and commits it under the final name. Both passes share
 * readThrough(), which feeds a file to a callback piece by piece.
 */
#include "block_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "sync/block_signature.h"

namespace talmor::publish {
namespace {

constexpr size_t kBlock = 256 * 1024;

// Reads the file at `path` to its end in blocks; the system's error when it cannot.
template <typename Consume>
Error readThrough(const std::string& path, Consume&& consume) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::unique_ptr<char[]> block(new char[kBlock]);
  Error outcome;
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = systemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // A consumer that returns false ends the reading without an error, so callers must learn the
    // reason from their own state.
    if (!consume(block.get(), static_cast<size_t>(n))) break;
  }
  ::close(fd);
  return outcome;
}

// A missing or unreadable list counts as unsound, which makes the caller write a new one.
bool soundBlockFile(const std::string& path, int64_t size, const Sha256Digest& digest) {
  SignatureReader reader(size, digest);
  Error read = readThrough(path, [&](const char* data, size_t n) { return reader.feed(data, n); });
  return read.ok() && reader.finish();
}

}  // namespace

std::string blockFileName(const std::string& digest) { return digest + ".blocks"; }

Error storeBlockFile(const std::string& objectsFolder, const std::string& digest, int64_t size,
                     bool* written) {
  *written = false;
  Sha256Digest parsed;
  // Too small an object or a malformed digest is a success with nothing written, not an error.
  if (size < kSmallestBlockedObject || !parseDigest(digest, &parsed)) return Error::none();
  const std::string path = joinPath(objectsFolder, blockFileName(digest));
  if (soundBlockFile(path, size, parsed)) return Error::none();

  Result<TempFile> made = TempFile::create(objectsFolder, ".publish-", 0644);
  if (!made.ok()) return made.error();
  TempFile& out = made.value();
  SignatureWriter writer(size, parsed,
                         [&](const char* data, size_t n) { return out.write(data, n); });
  const std::string object = joinPath(objectsFolder, digest);
  // Holds the writer's error, which readThrough() cannot return: it reports only failures to open
  // or read.
  Error fed;
  Error read = readThrough(object, [&](const char* data, size_t n) {
    fed = writer.feed(data, n);
    return fed.ok();
  });
  if (read.failed()) return read;
  if (fed.failed()) return fed;
  Error finished = writer.finish();
  if (finished.failed()) return finished;
  // The last step, so a failure in reading, feeding or finishing returns before anything is put at
  // `path`.
  Error committed = out.commit(path);
  if (committed.failed()) return committed;
  *written = true;
  return Error::none();
}

}  // namespace talmor::publish
