/*
 * Takes a signed release envelope apart and returns its record, parsing the message only once the
 * Ed25519 signature over its decoded bytes has held, so no field of an unsigned record is ever
 * looked at.
 */
#include "release/release_verify.h"

#include <optional>

#include "core/base64.h"
#include "core/digest.h"
#include "core/safe_path.h"
#include "core/unicode_case.h"
#include "release/ed25519.h"

namespace talmor {
namespace {

constexpr size_t kKeySize = 32;

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The lowercase copy serves the suffix test alone: "Game.EXE" passes it, and the record keeps its
// own spelling.
bool recordRulesHold(const Release& release) {
  return release.Version >= 1 && valid(release.Entry) &&
         endsWith(simpleLowercase(release.Entry), ".exe") && hashPattern(release.SHA256);
}

}  // namespace

Result<Release> verify(std::string_view data, std::string_view key) {
  const Error refused("Неверная подпись или формат обновления");
  if (key.size() != kKeySize) return refused;
  Signed envelope;
  if (!decodeSigned(data, &envelope)) return refused;
  std::optional<std::string> message = decodeBase64(envelope.Message);
  std::optional<std::string> signature = decodeBase64(envelope.Signature);
  if (!message || !signature || !ed25519Verify(key, *message, *signature)) return refused;
  Release release;
  if (!decodeRelease(*message, &release) || !recordRulesHold(release)) return refused;
  return release;
}

}  // namespace talmor
