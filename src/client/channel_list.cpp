/*
 * Runs a fixed exchange over an open stream: greeting in, request out, header in, body in. Each
 * step must succeed before the next begins, and the count in the header sets how much body is
 * read. Every failure gives the same text, so a caller cannot tell which step broke.
 */
#include "client/channel_list.h"

#include <cstdint>

namespace talmor {
namespace {

constexpr unsigned char kGreeting[4] = {0xC1, 0x04, 0x00, 0x01};
constexpr unsigned char kRequest[4] = {0xC1, 0x04, 0xF4, 0x06};
constexpr size_t kHeaderSize = 7;
constexpr size_t kEntrySize = 4;
// Also sizes the body buffer in channelList at 400 bytes; channelCount refuses a larger count
// before the body is read.
constexpr unsigned kMaxChannels = 100;

unsigned bigEndian16(const unsigned char* bytes) { return (bytes[0] << 8) | bytes[1]; }

bool greeted(ByteStream& stream) {
  unsigned char greeting[sizeof kGreeting];
  if (!readExactly(stream, greeting, sizeof greeting)) return false;
  for (size_t i = 0; i < sizeof kGreeting; ++i) {
    if (greeting[i] != kGreeting[i]) return false;
  }
  return true;
}

// The channel count of a well-formed reply header, or 0 when the header is refused.
unsigned channelCount(const unsigned char* header) {
  if (header[0] != 0xC2 || header[3] != 0xF4 || header[4] != 0x06) return 0;
  unsigned count = bigEndian16(header + 5);
  if (count == 0 || count > kMaxChannels) return 0;
  // The size field includes the header: 3 channels need 7 + 4 * 3 = 19.
  if (bigEndian16(header + 1) != kHeaderSize + kEntrySize * count) return 0;
  return count;
}

}  // namespace

Result<std::string> channelList(ByteStream& stream) {
  const Error noAnswer(kNoAnswerText);
  if (!greeted(stream)) return noAnswer;
  if (stream.write(kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) {
    return noAnswer;
  }
  unsigned char header[kHeaderSize];
  if (!readExactly(stream, header, sizeof header)) return noAnswer;
  unsigned count = channelCount(header);
  if (count == 0) return noAnswer;
  // The entries are read to see the whole reply arrive; their content is not used.
  unsigned char body[kEntrySize * kMaxChannels];
  if (!readExactly(stream, body, kEntrySize * count)) return noAnswer;
  return "TALMOR онлайн · каналов: " + std::to_string(count);
}

}  // namespace talmor
