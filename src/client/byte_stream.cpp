/*
 * Repeats short reads until the full size has arrived, so 7 bytes may come as 3 and 4.
 */
#include "client/byte_stream.h"

namespace talmor {

bool readExactly(ByteStream& stream, void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = stream.read(bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace talmor
