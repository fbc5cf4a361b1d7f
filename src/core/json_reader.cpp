#include "core/json_reader.h"

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/unicode_case.h"

namespace talmor {
namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events with an explicit stack of open containers, so
// hostile nesting costs heap (bounded by kMaxJsonDepth), never call stack.
class TreeBuilder {
 public:
  bool done() const { return done_; }
  JsonValue takeRoot() { return std::move(root_); }

  bool null() { return add(JsonValue()); }
  bool boolean(bool value) {
    JsonValue v(JsonValue::Kind::Boolean);
    v.boolean = value;
    return add(std::move(v));
  }
  bool number_integer(Json::number_integer_t value) { return add(integerValue(value)); }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return add(integerValue(static_cast<int64_t>(value)));
    }
    // A plain JSON integer has no sign, leading zero or exponent, so its decimal form is the
    // literal itself.
    return add(literalValue(JsonValue::Kind::IntegerOutOfRange, std::to_string(value)));
  }
  bool number_float(Json::number_float_t, const Json::string_t& literal) {
    // Integers too large for 64 bits also arrive here; the literal tells them apart.
    const bool fraction = literal.find_first_of(".eE") != std::string::npos;
    return add(literalValue(
        fraction ? JsonValue::Kind::Fraction : JsonValue::Kind::IntegerOutOfRange, literal));
  }
  bool string(Json::string_t& value) {
    return add(literalValue(JsonValue::Kind::String, std::move(value)));
  }
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text

  bool start_object(size_t) { return open(JsonValue::Kind::Object); }
  bool key(Json::string_t& name) {
    open_.back().pendingKey = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }

  template <typename Exception>
  bool parse_error(size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Open {
    JsonValue value;
    std::string pendingKey;
  };

  static JsonValue integerValue(int64_t value) {
    JsonValue v(JsonValue::Kind::Integer);
    v.integer = value;
    return v;
  }
  static JsonValue literalValue(JsonValue::Kind kind, std::string text) {
    JsonValue v(kind);
    v.text = std::move(text);
    return v;
  }

  bool open(JsonValue::Kind kind) {
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.push_back(Open{JsonValue(kind), {}});
    return true;
  }

  bool close() {
    JsonValue finished = std::move(open_.back().value);
    open_.pop_back();
    return add(std::move(finished));
  }

  bool add(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Open& parent = open_.back();
    if (parent.value.kind == JsonValue::Kind::Object) {
      parent.value.members.emplace_back(std::move(parent.pendingKey), std::move(value));
    } else {
      parent.value.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> open_;
  JsonValue root_;
  bool done_ = false;
};

// Streams the members of a top-level object: the events of each member's value go to a tree
// builder of their own, and every finished value goes to the visitor. The items of an array
// that `itemsOf` claims go to its item visitor the same way, one item per tree.
class MemberStreamer {
 public:
  using Visit = std::function<bool(std::string&, JsonValue&)>;
  using ItemsOf = std::function<JsonItemVisitor(const std::string&)>;
  MemberStreamer(const Visit& visit, const ItemsOf* itemsOf) : visit_(visit), itemsOf_(itemsOf) {}
  bool done() const { return done_; }

  bool null() { return scalar([](TreeBuilder& b) { return b.null(); }); }
  bool boolean(bool value) { return scalar([&](TreeBuilder& b) { return b.boolean(value); }); }
  bool number_integer(Json::number_integer_t value) {
    return scalar([&](TreeBuilder& b) { return b.number_integer(value); });
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar([&](TreeBuilder& b) { return b.number_unsigned(value); });
  }
  bool number_float(Json::number_float_t value, const Json::string_t& literal) {
    return scalar([&](TreeBuilder& b) { return b.number_float(value, literal); });
  }
  bool string(Json::string_t& value) {
    return scalar([&](TreeBuilder& b) { return b.string(value); });
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(size_t size) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_++ == 0) return true;  // the streamed object itself
    return member_.start_object(size);
  }
  bool key(Json::string_t& name) {
    if (depth_ > 1) return member_.key(name);
    name_ = std::move(name);
    return true;
  }
  bool end_object() {
    if (--depth_ == 0) {
      done_ = true;
      return true;
    }
    return member_.end_object() && finishIfComplete();
  }
  bool start_array(size_t size) {
    if (depth_ == 0) return false;  // not an object
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_ == 1 && itemsOf_ != nullptr) {
      items_ = (*itemsOf_)(name_);
      if (items_) {
        ++depth_;
        return true;
      }
    }
    ++depth_;
    return member_.start_array(size);
  }
  bool end_array() {
    --depth_;
    if (items_ && depth_ == 1) {
      items_ = nullptr;
      JsonValue streamed(JsonValue::Kind::Array);
      return visit_(name_, streamed);
    }
    return member_.end_array() && finishIfComplete();
  }

  template <typename Exception>
  bool parse_error(size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  template <typename Add>
  bool scalar(Add add) {
    if (depth_ == 0) return false;  // not an object
    return add(member_) && finishIfComplete();
  }

  // A value is complete when its builder is done at the level it started on: a member's value
  // right inside the object, an item right inside a streamed array.
  bool finishIfComplete() {
    if (depth_ != (items_ ? 2 : 1) || !member_.done()) return true;
    JsonValue value = member_.takeRoot();
    member_ = TreeBuilder();
    return items_ ? items_(value) : visit_(name_, value);
  }

  const Visit& visit_;
  const ItemsOf* itemsOf_;
  JsonItemVisitor items_;  // set while the items of a claimed array stream
  TreeBuilder member_;
  std::string name_;
  size_t depth_ = 0;
  bool done_ = false;
};

bool fitsField(const JsonValue& value, JsonValue::Kind kind) { return value.kind == kind; }

constexpr int kRecursiveDestructionDepth = 64;

bool streamMembers(std::string_view text, const MemberStreamer::ItemsOf* itemsOf,
                   const MemberStreamer::Visit& visit) {
  try {
    MemberStreamer streamer(visit, itemsOf);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &streamer,
                                        Json::input_format_t::json, /*strict=*/false);
    return parsed && streamer.done();
  } catch (...) {
    return false;
  }
}

}  // namespace

JsonValue::~JsonValue() {
  if (items.empty() && members.empty()) return;
  // Ordinary nesting is taken apart the ordinary way, which is far cheaper; only beyond a
  // depth that no stack minds does the flat list take over.
  static thread_local int depth = 0;
  if (depth < kRecursiveDestructionDepth) {
    ++depth;
    items.clear();
    members.clear();
    --depth;
    return;
  }
  // Move every descendant into one flat list; each is then destroyed with no children left.
  std::vector<JsonValue> pending;
  const auto takeChildren = [&pending](JsonValue& from) {
    for (JsonValue& item : from.items) pending.push_back(std::move(item));
    for (auto& member : from.members) pending.push_back(std::move(member.second));
    from.items.clear();
    from.members.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    takeChildren(last);
  }
}

Result<JsonValue> parseJsonValue(std::string_view text) {
  const Error failure("Неверный формат JSON");
  try {
    TreeBuilder builder;
    // Not strict: the parser stops after the first complete value and ignores what follows.
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                        Json::input_format_t::json, /*strict=*/false);
    if (!parsed || !builder.done()) return failure;
    return builder.takeRoot();
  } catch (...) {
    // The parser reports through the handler; anything thrown (memory exhaustion included)
    // stays inside the reader.
    return failure;
  }
}

bool forEachJsonMember(std::string_view text,
                       const std::function<bool(std::string& name, JsonValue& value)>& visit) {
  return streamMembers(text, nullptr, visit);
}

bool forEachJsonMember(std::string_view text,
                       const std::function<JsonItemVisitor(const std::string& name)>& itemsOf,
                       const std::function<bool(std::string& name, JsonValue& value)>& visit) {
  return streamMembers(text, &itemsOf, visit);
}

JsonObjectDecoder& JsonObjectDecoder::text(std::string name, std::string* out) {
  return custom(std::move(name), [out](const JsonValue& value) {
    if (!fitsField(value, JsonValue::Kind::String)) return false;
    *out = value.text;
    return true;
  });
}

JsonObjectDecoder& JsonObjectDecoder::integer(std::string name, int64_t* out) {
  return custom(std::move(name), [out](const JsonValue& value) {
    if (!fitsField(value, JsonValue::Kind::Integer)) return false;
    *out = value.integer;
    return true;
  });
}

JsonObjectDecoder& JsonObjectDecoder::boolean(std::string name, bool* out) {
  return custom(std::move(name), [out](const JsonValue& value) {
    if (!fitsField(value, JsonValue::Kind::Boolean)) return false;
    *out = value.boolean;
    return true;
  });
}

JsonObjectDecoder& JsonObjectDecoder::custom(std::string name, FieldDecoder decode) {
  fields_.push_back(Field{std::move(name), std::move(decode)});
  return *this;
}

const JsonObjectDecoder::Field* JsonObjectDecoder::fieldFor(std::string_view name) const {
  for (const Field& field : fields_) {
    if (field.name == name) return &field;
  }
  for (const Field& field : fields_) {
    if (equalFold(field.name, name)) return &field;
  }
  return nullptr;
}

bool JsonObjectDecoder::decodeMember(std::string_view name, const JsonValue& value) const {
  const Field* target = fieldFor(name);
  if (target == nullptr || value.kind == JsonValue::Kind::Null) return true;
  return target->decode(value);
}

bool JsonObjectDecoder::routesTo(std::string_view name, std::string_view field) const {
  const Field* target = fieldFor(name);
  return target != nullptr && target->name == field;
}

bool JsonObjectDecoder::decode(const JsonValue& value) const {
  if (value.kind != JsonValue::Kind::Object) return false;
  for (const auto& [name, member] : value.members) {
    if (!decodeMember(name, member)) return false;
  }
  return true;
}

}  // namespace talmor
