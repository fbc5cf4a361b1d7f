#include "release/release_record.h"

#include <optional>

#include "core/settings.h"
#include "release/release_fetch.h"
#include "release/release_verify.h"

namespace talmor {
namespace {

constexpr int64_t kRecordLimit = 1048576;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal text of either case to bytes. Anything else gives no bytes at all, which verify
// then refuses as a key of the wrong length.
std::string keyBytes(const std::string& hex) {
  if (hex.size() % 2 != 0) return "";
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hexValue(hex[i]);
    int low = hexValue(hex[i + 1]);
    if (high < 0 || low < 0) return "";
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

Result<Release> latest() {
  std::string record;
  Error fetched = fetch(
      "release.json",
      [&record](std::string_view bytes) {
        record.append(bytes);
        return Error::none();
      },
      kRecordLimit);
  if (fetched.failed()) return fetched;
  return verify(record, keyBytes(settings().releaseKey));
}

}  // namespace talmor
