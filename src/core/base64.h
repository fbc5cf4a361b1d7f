#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmor {

/// `bytes` in standard base64 (RFC 4648 alphabet), padded with "=" to a multiple of 4.
std::string encodeBase64(std::string_view bytes);

/// Decodes standard base64 strictly: only the RFC 4648 alphabet, the length a multiple of 4,
/// at most two "=" and only at the end; no white space, line breaks or other characters.
/// Nothing when `text` breaks any of these rules.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace talmor
