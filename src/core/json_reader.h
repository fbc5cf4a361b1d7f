#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talmor {

/// One decoded JSON value. Objects keep every member in document order, duplicates included,
/// so that decoders can apply "the last one wins" themselves.
struct JsonValue {
  enum class Kind {
    Null,
    Boolean,
    Integer,            // a plain integer that fits in signed 64 bits: `integer`
    IntegerOutOfRange,  // a plain integer outside signed 64 bits: `text` holds the literal
    Fraction,           // a number with a fraction or an exponent: `text` holds the literal
    String,             // `text`
    Array,              // `items`
    Object,             // `members`
  };

  JsonValue() = default;
  explicit JsonValue(Kind k) : kind(k) {}
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  /// Takes the tree apart without recursion, so that no depth of nesting exhausts the stack.
  ~JsonValue();

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;
};

/// The deepest nesting of arrays and objects that `parseJsonValue` accepts.
inline constexpr size_t kMaxJsonDepth = 512;

/// Decodes exactly one JSON value from the start of `text`; whatever follows it is not
/// examined. Fails on a syntax error, a value cut short, or nesting deeper than kMaxJsonDepth.
/// The error's text is generic: callers replace it by the sentence of their own format.
Result<JsonValue> parseJsonValue(std::string_view text);

/// Decodes the JSON object at the start of `text` one member at a time: each member's value is
/// built on its own, handed to `visit` with the member's name, then dropped, so that a large
/// object never stands in memory as a whole. Whatever follows the object is not examined.
/// False on everything parseJsonValue fails on, when the value is not an object, or when `visit`
/// returns false; members visited before such a failure have been visited all the same.
bool forEachJsonMember(std::string_view text,
                       const std::function<bool(std::string& name, JsonValue& value)>& visit);

/// Receives the items of one streamed array, one at a time; false fails the whole decoding.
using JsonItemVisitor = std::function<bool(JsonValue& item)>;

/// forEachJsonMember, except that an array value of a member for which `itemsOf(name)` gives a
/// visitor is not built as a whole either: its items go to that visitor one by one, in order,
/// each built on its own and dropped after the call, and `visit` then receives the member with
/// an empty array in place of its value. Members whose value is not an array, and members for
/// which `itemsOf` gives an empty function, are visited as forEachJsonMember visits them.
bool forEachJsonMember(std::string_view text,
                       const std::function<JsonItemVisitor(const std::string& name)>& itemsOf,
                       const std::function<bool(std::string& name, JsonValue& value)>& visit);

/// Decodes a JSON object into fields. Each member, in document order, goes to the field whose
/// name matches exactly or, failing that, without regard to case (Unicode simple folding); a
/// later member overwrites an earlier one. Null leaves the field as it is; unknown members are
/// ignored; a value of the wrong JSON type fails the whole decoding.
class JsonObjectDecoder {
 public:
  /// A custom field: `decode` receives the member's value (never null) and says whether it fits.
  using FieldDecoder = std::function<bool(const JsonValue&)>;

  JsonObjectDecoder& text(std::string name, std::string* out);
  JsonObjectDecoder& integer(std::string name, int64_t* out);
  JsonObjectDecoder& boolean(std::string name, bool* out);
  JsonObjectDecoder& custom(std::string name, FieldDecoder decode);

  /// False when `value` is not an object or a member has the wrong type.
  bool decode(const JsonValue& value) const;
  /// Decodes one member of an object, for objects read member by member: false when the
  /// member has the wrong type. Applying it to every member in order equals `decode`.
  bool decodeMember(std::string_view name, const JsonValue& value) const;
  /// Whether a member called `name` goes to the field registered as `field`.
  bool routesTo(std::string_view name, std::string_view field) const;

 private:
  struct Field {
    std::string name;
    FieldDecoder decode;
  };
  const Field* fieldFor(std::string_view name) const;
  std::vector<Field> fields_;
};

}  // namespace talmor
