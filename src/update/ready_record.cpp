#include "update/ready_record.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/json_reader.h"
#include "update/update_channel.h"

namespace talmor {
namespace {

constexpr char kInvalidRecord[] = "Неверный ready.json";
constexpr char kInvalidDigest[] = "Неверная контрольная сумма в ready.json";
constexpr char kReadyName[] = "ready.json";
constexpr std::chrono::seconds kReadyTimeLimit{15};

bool digestAcceptable(const std::string& text) { return text.empty() || hashPattern(text); }

// The reader stops after the first complete value; the record is one JSON document, so
// anything but white space after the object makes it as invalid as a broken object.
bool wholeDocument(std::string_view bytes) {
  try {
    return nlohmann::json::accept(bytes);
  } catch (...) {
    return false;
  }
}

}  // namespace

Result<readyInfo> parseReady(std::string_view bytes) {
  Result<JsonValue> parsed = parseJsonValue(bytes);
  if (!parsed.ok() || !wholeDocument(bytes)) return Error(kInvalidRecord);

  readyInfo record;
  JsonObjectDecoder macos;
  macos.text("sha256", &record.macosSha256);
  JsonObjectDecoder top;
  top.integer("version", &record.version)
      .text("sha256", &record.sha256)
      .custom("macos", [&macos](const JsonValue& value) { return macos.decode(value); });
  if (!top.decode(parsed.value()) || record.version <= 0) return Error(kInvalidRecord);

  if (!digestAcceptable(record.sha256) || !digestAcceptable(record.macosSha256)) {
    return Error(kInvalidDigest);
  }
  return record;
}

Result<readyInfo> fetchReady() {
  std::string bytes;
  // Only the first 64 KiB are read: a longer record is judged by what fits.
  const BodyReader upToLimit = [&bytes](const char* data, size_t size) {
    const size_t room = kReadyReadLimit - bytes.size();
    bytes.append(data, std::min(size, room));
    return bytes.size() < kReadyReadLimit;
  };
  Error fetched = updateGet(kReadyName, kReadyTimeLimit, nullptr, upToLimit);
  if (fetched.failed()) return fetched;
  return parseReady(bytes);
}

bool needUpdate(int64_t current, const readyInfo& record, std::string_view platformDigest) {
  return current > 0 && current < record.version && hashPattern(platformDigest);
}

}  // namespace talmor
