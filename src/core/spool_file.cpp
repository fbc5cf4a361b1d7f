/*
 * Collects appended bytes in an unnamed temporary file and reads them back by offset. The file is
 * created on the first append; small pieces gather in a buffer, where flushed_ counts the bytes
 * already in the file and size_ also counts those still buffered. A failed open or write stays in
 * error_ and stops later appends, while failed reads are kept apart in readErrno_. SpoolCursor
 * walks a range of the file in blocks through read().
 */
#include "core/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/file_system.h"
#include "core/secure_random.h"
#include "core/system_error.h"

namespace talmor {
namespace {

constexpr size_t kBuffer = 65536;
constexpr int kCreateAttempts = 100;

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : place_(std::move(other.place_)), fd_(other.fd_), path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_), flushed_(other.flushed_.load()), size_(other.size_.load()),
      error_(std::move(other.error_)) {
  // The descriptor now belongs to this object; without the -1 the other destructor would close it
  // too.
  other.fd_ = -1;
  other.buffered_ = 0;
  other.flushed_ = 0;
  other.size_ = 0;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    place_ = std::move(other.place_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    buffered_ = other.buffered_;
    flushed_ = other.flushed_.load();
    size_ = other.size_.load();
    error_ = std::move(other.error_);
    other.fd_ = -1;
    other.buffered_ = 0;
    other.flushed_ = 0;
    other.size_ = 0;
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpoolFile::open() {
  const bool own = !place_.folder.empty();
  const std::string folder = own ? place_.folder : temporaryFolder();
  const std::string prefix = own ? place_.prefix : "talmor-spool-";
  int lastErrno = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    path_ = joinPath(folder, prefix + randomDigits());
    // O_EXCL refuses a name that already exists, even a symbolic link, so no other file is opened;
    // only that case draws a new name.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Once unlinked, the file lives only through fd_, and its space is freed when that closes,
    // even if the process dies.
    if (fd_ >= 0) {
      ::unlink(path_.c_str());
      // In a folder of the user's own the texts name that folder: the file's name is never seen.
      if (own) path_ = folder;
      buffer_.reset(new char[kBuffer]);
      return true;
    }
    lastErrno = errno;
    if (lastErrno != EEXIST) break;
  }
  error_ = systemError("open", own ? folder : path_, lastErrno);
  return false;
}

void SpoolFile::writeOut(const char* data, size_t size) {
  while (size > 0 && error_.ok()) {
    const uint64_t at = flushed_.load(std::memory_order_relaxed);
    const ssize_t wrote = ::pwrite(fd_, data, size, static_cast<off_t>(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of zero bytes sets no errno, so it is reported as a full disk.
      error_ = systemError("write", path_, wrote < 0 ? errno : ENOSPC);
      return;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
    // Published only after the bytes are in the file; pairs with the acquire load in read().
    flushed_.store(at + static_cast<uint64_t>(wrote), std::memory_order_release);
  }
}

// Returns the offset where the data starts. A failure returns an offset as well, leaving size_
// unchanged, so only error_ tells the two apart.
uint64_t SpoolFile::append(const void* data, size_t size) {
  const uint64_t at = size_;
  if (error_.failed() || (fd_ < 0 && !open())) return at;
  const char* bytes = static_cast<const char*>(data);
  // Earlier bytes must reach the file first to keep the order. With 60000 buffered, 10000 more
  // flush the 60000 and are then buffered; a piece of 65536 or more goes straight to the file.
  if (buffered_ + size > kBuffer) flush();
  if (size >= kBuffer) {
    writeOut(bytes, size);
  } else {
    std::memcpy(buffer_.get() + buffered_, bytes, size);
    buffered_ += size;
  }
  if (error_.ok()) size_.store(at + size, std::memory_order_release);
  return at;
}

void SpoolFile::flush() {
  if (buffered_ == 0 || error_.failed()) return;
  writeOut(buffer_.get(), buffered_);
  buffered_ = 0;
}

bool SpoolFile::read(uint64_t offset, void* out, size_t size) const {
  // size_ is loaded before flushed_: the other order could pair an old flushed count with a newer
  // size and put the tail beyond one buffer.
  const uint64_t held = size_.load(std::memory_order_acquire);
  const uint64_t flushed = flushed_.load(std::memory_order_acquire);
  // Written as a subtraction because offset + size could overflow.
  if (offset > held || size > held - offset) {
    readErrno_.store(EINVAL, std::memory_order_relaxed);
    return false;
  }
  char* into = static_cast<char*>(out);
  // With 65536 bytes flushed and 70000 held, reading 1000 at 65000 takes 536 from the file and the
  // last 464 from the start of the buffer.
  while (size > 0 && offset < flushed) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(size, flushed - offset));
    const ssize_t got = ::pread(fd_, into, part, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      readErrno_.store(got < 0 ? errno : EIO, std::memory_order_relaxed);
      return false;
    }
    into += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  if (size > 0) std::memcpy(into, buffer_.get() + (offset - flushed), size);
  return true;
}

Error SpoolFile::readError() const {
  const int errnum = readErrno_.load(std::memory_order_relaxed);
  return systemError("read", path_, errnum != 0 ? errnum : EIO);
}

SpoolCursor::SpoolCursor(const SpoolFile& file, uint64_t begin, uint64_t end, size_t block)
    : file_(file), position_(begin), end_(std::min(end, file.size())), block_(block) {}

// The returned pointer holds only until the next call, which may shift or reallocate buffer_. Null
// means too few bytes remain before end_ or the read failed.
const char* SpoolCursor::take(size_t size) {
  if (position_ > end_ || size > end_ - position_) return nullptr;
  if (buffer_.size() - start_ < size) {
    buffer_.erase(0, start_);
    start_ = 0;
    // After the erase buffer_ starts at position_, so this is the file offset just past the bytes
    // already loaded.
    const uint64_t filled = position_ + buffer_.size();
    // With a block of 4096 and 10 bytes left, take(100) loads 4096 rather than the missing 90, or
    // less if end_ is nearer.
    const size_t more = static_cast<size_t>(
        std::min<uint64_t>(std::max(block_, size - buffer_.size()), end_ - filled));
    const size_t old = buffer_.size();
    buffer_.resize(old + more);
    if (!file_.read(filled, buffer_.data() + old, more)) {
      // Drops the unfilled part, so that later calls do not take it for data.
      buffer_.resize(old);
      return nullptr;
    }
  }
  const char* bytes = buffer_.data() + start_;
  start_ += size;
  position_ += size;
  return bytes;
}

}  // namespace talmor
