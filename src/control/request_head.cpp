/*
 * Turns the text of an HTTP request head into the fields the handler looks at. parseRequestLine
 * splits and checks the first line, decodeTargetPath makes a path of its target, and
 * parseRequestHead walks the header lines and picks out the few names it knows. Malformed input
 * raises no error: the first two return nothing, while parseRequestHead leaves the path or host
 * empty.
 */
#include "control/request_head.h"

namespace talmor {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Header names match whatever their letter case, so "hOST" equals "Host". Only A to Z are folded,
// independent of the locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A method is an HTTP token: visible characters other than separators.
bool isToken(std::string_view text) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  if (text.empty()) return false;
  for (char c : text) {
    // Bytes from 0x80 up are refused either way: a signed char makes them negative, an unsigned
    // one puts them above 0x7f.
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestLine> parseRequestLine(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return std::nullopt;
  line.remove_suffix(2);
  size_t first = line.find(' ');
  // Splitting at the first and last space leaves extra spaces in the target, where the loop below
  // refuses them. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2
  // characters.
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  RequestLine parts{std::string(line.substr(0, first)),
                    std::string(line.substr(first + 1, last - first - 1)),
                    std::string(line.substr(last + 1))};
  if (!isToken(parts.method)) return std::nullopt;
  if (parts.target.empty() || parts.target.front() == '?') return std::nullopt;
  for (char c : parts.target) {
    // The cast lets bytes from 0x80 up pass; as signed chars they would compare below 0x20.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (parts.version != "HTTP/1.0" && parts.version != "HTTP/1.1") return std::nullopt;
  return parts;
}

std::optional<std::string> decodeTargetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must lie inside the path: in "/a%2" the "%" is at 2 and the size is 4, so the
    // escape is cut short.
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hexValue(path[i + 1]);
    int low = hexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/". Decoding happens once, so "%252F" ends as "%2F".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

RequestHead parseRequestHead(const std::string& method, std::string_view target,
                             std::string_view head) {
  RequestHead parsed;
  parsed.request.method = method;
  // A target with a bad escape gets an empty path instead of failing the parse.
  parsed.request.path = decodeTargetPath(target).value_or("");
  int hosts = 0;
  bool haveOrigin = false;
  bool haveMarker = false;
  bool haveConnection = false;
  size_t start = head.find('\n');  // the header lines follow the request line
  // `start` is the line feed before the line to read next. A last line without its own line feed
  // is not read.
  while (start != std::string_view::npos && start + 1 < head.size()) {
    size_t end = head.find('\n', start + 1);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start + 1, end - start - 1);
    start = end;
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;  // the blank line ends the head
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (sameName(name, "Host")) {
      // The first value is kept, but every Host is counted for the test after the loop.
      if (++hosts == 1) parsed.request.host = value;
    } else if (sameName(name, "Origin")) {
      // A flag rather than a test for an empty string, so that an empty first value still wins
      // over later ones. The marker and connection values work the same way.
      if (!haveOrigin) parsed.request.origin = value;
      haveOrigin = true;
    } else if (sameName(name, "X-Talmor")) {
      if (!haveMarker) parsed.request.marker = value;
      haveMarker = true;
    } else if (sameName(name, "Connection")) {
      if (!haveConnection) parsed.connection = value;
      haveConnection = true;
    } else if (sameName(name, "Content-Length")) {
      // Compared as text, so "00" counts as a body too. A later "0" does not clear the flag.
      if (value != "0") parsed.hasBody = true;
    } else if (sameName(name, "Transfer-Encoding")) {
      parsed.hasBody = true;
    }
  }
  // Two Host headers name no single host; such a request matches none.
  if (hosts != 1) parsed.request.host.clear();
  return parsed;
}

}  // namespace talmor
