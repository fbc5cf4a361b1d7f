/*
 * Repeats pread and pwrite until the whole count has moved or a call fails. Each call carries its
 * own offset, so the descriptor's file position is neither used nor changed.
 */
#include "core/positioned_io.h"

#include <unistd.h>

#include <cerrno>

namespace talmor {

size_t readUpTo(int fd, void* out, size_t size, uint64_t offset) {
  char* into = static_cast<char*>(out);
  size_t got = 0;
  while (got < size) {
    // With 100 bytes wanted at 1000 and 40 got, the next call asks for 60 at 1040.
    const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset) {
  const char* from = static_cast<const char*>(data);
  size_t put = 0;
  while (put < size) {
    const ssize_t n = ::pwrite(fd, from + put, size - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace talmor
