#pragma once

#include <cstddef>
#include <cstdint>

namespace talmor {

/// Reads up to `size` bytes of `fd` at `offset`, going on after short and interrupted reads.
/// The count read: less than `size` at the end of the file or on an error (errno then set).
size_t readUpTo(int fd, void* out, size_t size, uint64_t offset);

/// Writes all `size` bytes to `fd` at `offset`, going on after short and interrupted writes;
/// false on an error (errno set).
bool writeAllAt(int fd, const void* data, size_t size, uint64_t offset);

}  // namespace talmor
