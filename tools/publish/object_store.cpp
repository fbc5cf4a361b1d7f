/*
 * Puts files into a folder under the name of their SHA-256 digest and hashes files for that
 * purpose. The caller first gets a FileContent from hashFile, then passes it to store, which keeps
 * a matching object or writes a new copy, hashing it again on the way. Each rename marks the
 * folder as unflushed, and flush clears that mark with one sync for the whole batch. Hashing and
 * copying share one block-wise reader, so file size does not affect memory use.
 */
#include "object_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/digest.h"
#include "core/disk_flush.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "core/temp_file.h"

namespace talmor::publish {
namespace {

constexpr size_t kBlock = 256 * 1024;

// Objects must be readable by the web server's own user.
constexpr mode_t kObjectMode = 0644;

// Reads `fd` to its end in blocks, handing each to `consume`; the first error stops it.
template <typename Consume>
Error streamFile(int fd, const std::string& path, Consume&& consume) {
  // One block is reused for the whole file, so `consume` must finish with the data before it
  // returns.
  std::unique_ptr<char[]> block(new char[kBlock]);
  for (;;) {
    ssize_t n = ::read(fd, block.get(), kBlock);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure of the file.
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    // Only 0 means the end. A read shorter than the block is normal and the loop goes on.
    if (n == 0) return Error::none();
    Error consumed = consume(block.get(), static_cast<size_t>(n));
    if (consumed.failed()) return consumed;
  }
}

// Owns the descriptor; copying is barred because two owners would close it twice. After a failed
// open `fd()` is negative and errno must be read before any other system call.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileContent hashFile(const std::string& path) {
  FileContent content;
  OpenFile file(path);
  if (file.fd() < 0) {
    content.error = systemError("open", path, errno);
    return content;
  }
  Sha256 hash;
  content.error = streamFile(file.fd(), path, [&](const char* data, size_t size) {
    hash.update(data, size);
    content.size += static_cast<int64_t>(size);
    return Error::none();
  });
  // Set even after a read error, when it covers only the part read, so callers must look at
  // `error` first.
  content.digest = hash.hexDigest();
  return content;
}

bool ObjectStore::holds(const std::string& objectPath, const FileContent& content) const {
  struct stat status;
  if (::stat(objectPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The cheap comparison spares reading the object: 10 bytes against 12 is settled here.
  if (static_cast<int64_t>(status.st_size) != content.size) return false;
  // Hashing the stored bytes catches an object damaged without a change of length. An unreadable
  // one also counts as not held, so store writes it anew.
  FileContent present = hashFile(objectPath);
  return present.error.ok() && present.digest == content.digest;
}

Error ObjectStore::store(const std::string& source, const FileContent& content, bool* written) {
  *written = false;
  const std::string objectPath = joinPath(folder_, content.digest);
  if (holds(objectPath, content)) {
    // Its time says when a publish last named it, which is what prune goes by.
    if (::utimensat(AT_FDCWD, objectPath.c_str(), nullptr, 0) != 0) {
      return systemError("utimensat", objectPath, errno);
    }
    return Error::none();
  }

  OpenFile input(source);
  if (input.fd() < 0) return systemError("open", source, errno);
  // Created in the objects folder itself, so that the final rename stays within one file system.
  Result<TempFile> made = TempFile::create(folder_, ".publish-", kObjectMode);
  if (!made.ok()) return made.error();
  TempFile& copy = made.value();

  Sha256 hash;
  int64_t copied = 0;
  Error read = streamFile(input.fd(), source, [&](const char* data, size_t size) {
    hash.update(data, size);
    copied += static_cast<int64_t>(size);
    return copy.write(data, size);
  });
  if (read.failed()) return read;
  Error closed = copy.close();
  if (closed.failed()) return closed;
  // The object's name promises its content: a file that changed since it was hashed must not
  // be published under the old digest.
  if (copied != content.size || hash.hexDigest() != content.digest) {
    // If 100 bytes were hashed and the source has since grown to 120, `copied` is 120 and the
    // store stops before the rename.
    return Error("Файл " + source + " изменился во время публикации");
  }
  Error renamed = copy.commit(objectPath, std::nullopt);
  if (renamed.failed()) return renamed;
  // Set only once the new name exists; an object that was already present needs no folder flush.
  unflushed_ = true;
  *written = true;
  return Error::none();
}

Error ObjectStore::flush() {
  if (!unflushed_) return Error::none();
  unflushed_ = false;
  return syncFolder(folder_, Flush::Ordered);
}

}  // namespace talmor::publish
