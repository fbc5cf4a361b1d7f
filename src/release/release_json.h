#pragma once

#include <string>
#include <string_view>

#include "release/release_record.h"

namespace talmor {

/// The signed envelope of release.json: the record's JSON text and its Ed25519 signature, both
/// in standard base64.
struct Signed {
  std::string Message;
  std::string Signature;
};

/// Decodes `text`, which must be one JSON object and nothing else but white space, into the
/// envelope. Keys match without regard to case, unknown keys are ignored, a missing key leaves
/// its field empty; a value of the wrong JSON type fails. False when it does not decode.
bool decodeSigned(std::string_view text, Signed* out);

/// Decodes a release record by the same rules; `Version` must be a plain integer (no fraction,
/// no exponent) within signed 64 bits. Decoding checks no rule of the record's content.
bool decodeRelease(std::string_view text, Release* out);

/// The record as one line of compact JSON, keys Version, SHA256, Entry, News in this order,
/// with the HTML-safe string escapes of JsonWriter.
std::string encodeRelease(const Release& release);

}  // namespace talmor
