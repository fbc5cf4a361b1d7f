#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace talmor {

/// Where a spool file is made: a folder and the prefix of the file's name, or both empty for the
/// system's temporary folder ($TMPDIR, else /tmp).
struct SpoolPlace {
  std::string folder;
  std::string prefix;
};

/// Scratch room for tables that grow with a client's file count and would otherwise stand in
/// memory: a file of its own, mode 0600, removed from its folder the moment it is made, so that
/// nothing of it outlives the process. Appends go through a buffer; reads see every byte
/// appended.
class SpoolFile {
 public:
  /// In the system's temporary folder ($TMPDIR, else /tmp). The file is made at the first
  /// append, as it is for the other constructor.
  SpoolFile() = default;
  /// In the place's folder, named its prefix and random digits for the instant between its
  /// making and its removal, so that whoever cleans up after a killed process knows the name.
  /// The error texts name the folder: the file itself is never seen.
  explicit SpoolFile(SpoolPlace place) : place_(std::move(place)) {}
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  /// Appends `size` bytes and returns the offset they start at. The first failure sticks in
  /// error(); appends after it are not kept.
  uint64_t append(const void* data, size_t size);
  /// Bytes appended so far.
  uint64_t size() const { return size_.load(std::memory_order_acquire); }
  /// Writes the buffer out: the bytes appended so far become readable on every task.
  void flush();
  /// Bytes written out so far: those any task may read.
  uint64_t flushedSize() const { return flushed_.load(std::memory_order_acquire); }

  /// Reads `size` bytes at `offset` into `out`; false when fewer are there. Bytes not yet
  /// flushed are read from the buffer, so only the appending task may read them; flushed
  /// bytes may be read on several tasks at once, also while one task appends.
  bool read(uint64_t offset, void* out, size_t size) const;

  const SpoolPlace& place() const { return place_; }

  /// The first failure of making or writing the file, as the system put it.
  const Error& error() const { return error_; }
  /// Why the last read() that failed did, as the system put it.
  Error readError() const;

 private:
  bool open();
  void writeOut(const char* data, size_t size);

  SpoolPlace place_;
  int fd_ = -1;
  std::string path_;  // for the error texts: the file itself has no name once made
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  // Read by other tasks while the appending task moves them on.
  std::atomic<uint64_t> flushed_{0};  // bytes in the file
  std::atomic<uint64_t> size_{0};
  Error error_;
  mutable std::atomic<int> readErrno_{0};
};

/// Reads a stretch of a spool file front to back, a block at a time.
class SpoolCursor {
 public:
  SpoolCursor(const SpoolFile& file, uint64_t begin, uint64_t end, size_t block = 65536);

  /// The next `size` bytes, together, or nullptr when fewer remain (or they cannot be read).
  /// The bytes stay valid until the next call.
  const char* take(size_t size);
  /// Where the next take() starts.
  uint64_t position() const { return position_; }
  bool atEnd() const { return position_ >= end_; }

 private:
  const SpoolFile& file_;
  uint64_t position_;  // of the first byte not yet taken
  uint64_t end_;
  std::string buffer_;
  size_t start_ = 0;   // of the first untaken byte in buffer_
  size_t block_;
};

}  // namespace talmor
