/*
 * Finds one string in an XML property list by a single forward scan over its tags, without
 * building a tree. The scan counts open dictionaries and arrays, and a matching key at depth 1
 * raises a flag that makes the next value tag decide the result. Key and value text both pass
 * through unescape, whose failure becomes the malformed-list error.
 */
#include "codesign/info_plist.h"

#include <optional>

#include "core/file_system.h"

namespace talmor {
namespace {

// Far more than any Info.plist holds; a larger file is not read whole.
constexpr size_t kPlistLimit = 1 << 20;

// The text between tags with the five XML entities and ASCII character references resolved;
// none for any other reference.
std::optional<std::string> unescape(const std::string& text) {
  static const struct {
    const char* name;
    char value;
  } kEntities[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '&') {
      out.push_back(text[at]);
      continue;
    }
    const size_t end = text.find(';', at);
    if (end == std::string::npos) return std::nullopt;
    // The semicolon stays in the reference, so the table's names end in one and the digit count
    // below leaves it out.
    const std::string reference = text.substr(at + 1, end - at);
    bool known = false;
    for (const auto& entity : kEntities) {
      if (reference == entity.name) {
        out.push_back(entity.value);
        known = true;
      }
    }
    if (!known && reference.size() > 2 && reference[0] == '#') {
      const bool hex = reference[1] == 'x';
      // &#x41; gives the reference #x41; and so the two digits 41 from index 2; &#65; gives 65
      // from index 1. Both mean A.
      const std::string digits = reference.substr(hex ? 2 : 1, reference.size() - (hex ? 3 : 2));
      size_t used = 0;
      unsigned long code = 0;
      try {
        code = std::stoul(digits, &used, hex ? 16 : 10);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      // stoul stops at the first non-digit, so the used count rejects trailing junk such as 4z. A
      // code above 0x7F would take several UTF-8 bytes, and one is appended.
      if (used != digits.size() || code == 0 || code > 0x7F) return std::nullopt;
      out.push_back(static_cast<char>(code));
      known = true;
    }
    if (!known) return std::nullopt;
    // Output is not scanned again: &amp;lt; becomes the text &lt; and not <.
    at = end;
  }
  return out;
}

}  // namespace

Result<std::string> infoPlistString(const std::string& path, const std::string& key) {
  Result<std::string> read = readFile(path, kPlistLimit);
  if (!read.ok()) return read.error();
  const std::string& xml = read.value();
  const Error malformed(path + ": не XML-список свойств");
  const Error missing(path + ": нет строки " + key);
  if (xml.find("<plist") == std::string::npos) return malformed;

  int depth = 0;
  bool valueWanted = false;  // the last key of the top-level dictionary was `key`
  size_t at = 0;
  // The text up to `closing`, from where `at` stands, unescaped; `at` moves past `closing`.
  const auto textUpTo = [&](const std::string& closing) -> std::optional<std::string> {
    const size_t end = xml.find(closing, at);
    if (end == std::string::npos) return std::nullopt;
    std::optional<std::string> text = unescape(xml.substr(at, end - at));
    at = end + closing.size();
    return text;
  };
  while ((at = xml.find('<', at)) != std::string::npos) {
    if (xml.compare(at, 4, "<!--") == 0) {
      at = xml.find("-->", at);
      if (at == std::string::npos) return malformed;
      continue;
    }
    const size_t end = xml.find('>', at);
    if (end == std::string::npos) return malformed;
    const std::string tag = xml.substr(at + 1, end - at - 1);
    at = end + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    if (tag == "/dict" || tag == "/array") {
      if (--depth < 0) return malformed;
      continue;
    }
    // Tested before depth changes, so a dictionary or array as the value ends the search instead
    // of being entered.
    if (valueWanted) {
      if (tag != "string") return missing;
      std::optional<std::string> value = textUpTo("</string>");
      if (!value) return malformed;
      return *value;
    }
    if (tag == "dict" || tag == "array") {
      ++depth;
    } else if (tag == "key" && depth == 1) {
      std::optional<std::string> name = textUpTo("</key>");
      if (!name) return malformed;
      // After a key that does not match, its value's tags just pass through the loop; a container
      // raises depth, which hides the keys inside it.
      valueWanted = *name == key;
    }
  }
  return missing;
}

}  // namespace talmor
