#pragma once

#include <sys/types.h>

#include <cstddef>

namespace talmor {

/// A connected stream of bytes that can be read and written, such as a socket.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to `size` bytes: the count read, 0 at the end of the stream, -1 on failure
  /// (including a passed deadline).
  virtual ssize_t read(void* data, size_t size) = 0;
  /// Writes up to `size` bytes in one write: the count written, -1 on failure.
  virtual ssize_t write(const void* data, size_t size) = 0;
};

/// Reads exactly `size` bytes, however the stream splits them; false when the stream ends or
/// fails first.
bool readExactly(ByteStream& stream, void* data, size_t size);

}  // namespace talmor
