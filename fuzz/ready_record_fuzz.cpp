// Feeds arbitrary bytes to the ready-record check and holds every accepted record to its rules:
// a positive version, digests that are empty or digest texts, and an update decision that only
// ever offers a package with a digest text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "update/ready_record.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool emptyOrDigest(const std::string& text) { return text.empty() || talmor::hashPattern(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  talmor::Result<talmor::readyInfo> parsed = talmor::parseReady(bytes);
  if (!parsed.ok()) {
    const std::string text = parsed.error().text();
    require(text == "Неверный ready.json" ||
            text == "Неверная контрольная сумма в ready.json");
    return 0;
  }
  const talmor::readyInfo& record = parsed.value();
  require(record.version > 0);
  require(emptyOrDigest(record.sha256) && emptyOrDigest(record.macosSha256));
  require(!talmor::needUpdate(record.version, record, record.macosSha256));
  if (talmor::needUpdate(1, record, record.macosSha256)) {
    require(record.version > 1 && talmor::hashPattern(record.macosSha256));
  }
  return 0;
}
