/*
 * Decodes JSON pieces from a cursor over the bytes at hand, accepting just the spelling the
 * project's own writer produces. Each read works ahead of the cursor and moves it only when the
 * piece is complete, so a caller told More can repeat the same read from the piece's start with
 * more bytes. Output parameters are less strict: a string read that stops early leaves partly
 * decoded text behind.
 */
#include "core/json_canonical.h"

#include <cstring>
#include <limits>

#include "core/digest.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace talmor {
namespace {

using Step = CanonicalJson::Step;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer's hex digits are lowercase
}

}  // namespace

Step CanonicalJson::literal(std::string_view bytes) {
  const size_t have = static_cast<size_t>(end_ - at_);
  // Compares what is there, so a mismatch shows early: for "true", the bytes "tr" give More but
  // "tx" gives Other.
  const size_t compared = std::min(have, bytes.size());
  if (std::memcmp(at_, bytes.data(), compared) != 0) return Step::Other;
  if (compared < bytes.size()) return Step::More;
  at_ += bytes.size();
  return Step::Done;
}

Step CanonicalJson::integer(int64_t* out) {
  const char* p = at_;
  bool negative = false;
  if (p < end_ && *p == '-') {
    negative = true;
    ++p;
  }
  if (p == end_) return Step::More;
  if (*p < '0' || *p > '9') return Step::Other;
  if (*p == '0') {
    // Only a lone zero, never "-0" or a leading zero.
    if (negative) return Step::Other;
    ++p;
    // A number has no closing mark of its own, so one that touches the end of the bytes stays
    // open: "12" could still become "123". The byte after it must be at hand.
    if (p == end_) return Step::More;
    if (*p >= '0' && *p <= '9') return Step::Other;
    *out = 0;
    at_ = p;
    return Step::Done;
  }
  // Gathered as a negative number, which has room for the most negative one.
  int64_t value = 0;
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  for (; p < end_ && *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Checks before multiplying, so that the value cannot overflow. At -922337203685477580 a
    // further 8 still fits and gives the lowest value; for a 9 the bound rounds toward zero to
    // -922337203685477579, and the number is refused.
    if (value < (kLowest + digit) / 10) return Step::Other;
    value = value * 10 - digit;
  }
  if (p == end_) return Step::More;
  // A fraction or an exponent is another form.
  if (*p == '.' || *p == 'e' || *p == 'E') return Step::Other;
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 without a sign is
    // refused.
    if (value == kLowest) return Step::Other;
    value = -value;
  }
  *out = value;
  at_ = p;
  return Step::Done;
}

Step CanonicalJson::string(std::string* out) {
  const char* p = at_;
  if (p == end_) return Step::More;
  if (*p != '"') return Step::Other;
  ++p;
  // Cleared on each call, because after More the string is decoded again from its opening
  // quotation mark.
  out->clear();
  for (;;) {
    const char* run = p;
    while (p < end_ && jsonCopiesAsIs(*p)) ++p;
    out->append(run, p);
    if (p == end_) return Step::More;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      at_ = p + 1;
      return Step::Done;
    }
    if (c == '\\') {
      if (end_ - p < 2) return Step::More;
      const char kind = p[1];
      char plain = 0;
      switch (kind) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'u': break;
        default: return Step::Other;
      }
      if (kind != 'u') {
        out->push_back(plain);
        p += 2;
        continue;
      }
      // The whole escape is a backslash, "u" and four digits.
      if (end_ - p < 6) return Step::More;
      unsigned value = 0;
      for (int i = 2; i < 6; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0) return Step::Other;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      // Other characters spelled this way are refused, since writing them again would give
      // different bytes.
      if (!jsonEscapesAsUnicode(value)) return Step::Other;
      appendUtf8(*out, value);
      p += 6;
      continue;
    }
    if (c < 0x80) return Step::Other;  // raw control characters, "<", ">", "&"
    // A UTF-8 sequence; a cut one may be completed by bytes still to come.
    const size_t have = static_cast<size_t>(end_ - p);
    // The lead byte tells how many bytes to wait for: 0xE2 asks for three, so two at hand give
    // More. Whether the sequence is valid is left to nextUtf8.
    const size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (have < needed) return Step::More;
    const Utf8Step step = nextUtf8(std::string_view(p, have), 0);
    // A character that should have been escaped is refused when it stands raw, the counterpart of
    // the check on escapes above.
    if (!step.valid || jsonEscapesAsUnicode(step.codePoint)) return Step::Other;
    out->append(p, step.length);
    p += step.length;
  }
}

Step CanonicalJson::digest(Sha256Digest* out) {
  constexpr size_t kLength = 66;  // 64 digits between two quotation marks
  if (end_ - at_ < static_cast<std::ptrdiff_t>(kLength)) {
    // Whether the bytes at hand already fail.
    for (const char* p = at_; p < end_; ++p) {
      // With fewer than 66 bytes the closing mark cannot be among them, so everything after the
      // first byte has to be a digit.
      const bool quote = p == at_;
      if (quote ? *p != '"' : hexValue(*p) < 0) return Step::Other;
    }
    return Step::More;
  }
  if (at_[0] != '"' || at_[kLength - 1] != '"') return Step::Other;
  // Also checks the digits, and leaves `out` unwritten when it refuses them.
  if (!parseDigest(std::string_view(at_ + 1, 64), out)) return Step::Other;
  at_ += kLength;
  return Step::Done;
}

}  // namespace talmor
