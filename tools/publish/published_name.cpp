/*
 * Steps through a name with nextUtf8 to judge it or to make it printable, and leaves normalisation
 * to ICU. The functions share no state, but composedForm expects a name that isUtf8 would accept.
 */
#include "published_name.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdio>

#include "core/utf8.h"

namespace talmor::publish {

bool isUtf8(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const Utf8Step step = nextUtf8(name, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string shownName(std::string_view name) {
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    const Utf8Step step = nextUtf8(name, at);
    if (step.valid) {
      shown.append(name.substr(at, step.length));
    } else {
      char escaped[5];
      // Byte 0xff gives \xff, four characters and the closing null. Without the cast a negative
      // char would widen to \xffffffff and be cut off.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(name[at]));
      shown += escaped;
    }
    // Only name[at] was escaped, so an invalid step must have length 1: zero would loop forever,
    // more would drop bytes.
    at += step.length;
  }
  return shown;
}

std::string composedForm(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  const icu::UnicodeString composed = nfc->normalize(text, status);
  // ICU trouble is not reported: the caller gets its own spelling back.
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace talmor::publish
