#pragma once

#include <string_view>

#include "core/error.h"
#include "release/release_json.h"
#include "release/release_record.h"

namespace talmor {

/// Accepts the bytes of release.json only when the key is 32 bytes, they decode as the
/// envelope, its Signature (64 bytes of base64) is a valid Ed25519 signature of the exact
/// Message bytes under `key`, and the Message decodes as a record with Version at least 1, a
/// safe relative Entry whose lowercase form ends in ".exe", and a lowercase digest text as
/// SHA256. Every broken rule fails with the one text "Неверная подпись или формат обновления",
/// never saying which.
Result<Release> verify(std::string_view data, std::string_view key);

}  // namespace talmor
