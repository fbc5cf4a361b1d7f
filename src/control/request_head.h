#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/control_server.h"

namespace talmor {

/// A request as the handler sees it, and whether a body follows its head.
struct RequestHead {
  ControlRequest request;
  bool hasBody = false;  // Content-Length other than "0", or any Transfer-Encoding
  std::string connection;  // the first Connection value
};

/// Reads the header lines of `head`, the request's head exactly as it arrived (request line,
/// header lines ending in CR LF, blank line), and combines them with the method and the raw
/// request target. Header values are taken as they are, never percent-decoded. Lines that do
/// not end in CR LF are skipped.
RequestHead parseRequestHead(const std::string& method, std::string_view target,
                             std::string_view head);

/// The three parts of a request line.
struct RequestLine {
  std::string method;   // an HTTP token, as sent (letter case kept)
  std::string target;   // no spaces; its path part is never empty
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
};

/// Splits `line`, a request line with its CR LF, into method, target and version. None when it
/// is not "<token> <target> HTTP/1.0|1.1" followed by CR LF, or the target has an empty path.
std::optional<RequestLine> parseRequestLine(std::string_view line);

/// The path of a request target (everything before the first "?"), with every "%XX" escape
/// decoded and everything else, "+" included, left as it is. None when a "%" is not followed
/// by two hexadecimal digits.
std::optional<std::string> decodeTargetPath(std::string_view target);

}  // namespace talmor
