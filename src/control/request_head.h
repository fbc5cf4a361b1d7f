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
};

/// Reads the header lines of `head`, the request's head exactly as it arrived (request line,
/// header lines ending in CR LF, blank line), and combines them with the method and the raw
/// request target. Header values are taken as they are, never percent-decoded. Lines that do
/// not end in CR LF are skipped, as the HTTP parser in front of this skips them.
RequestHead parseRequestHead(const std::string& method, std::string_view target,
                             std::string_view head);

/// The method of the request line at the start of `bytes`, once that line is complete (ends
/// in a line feed) and its method is an HTTP token; none otherwise.
std::optional<std::string> requestLineMethod(std::string_view bytes);

/// Whether cpp-httplib's request parser takes `method`. For any other one it answers a bare
/// 400 of its own before our handler is asked, so such a request is handed to it as a GET
/// (see `libraryRequestLine`) and the handler is given the method that was sent.
bool knownToHttpLibrary(std::string_view method);

/// `bytes` (from the start of a request on) with a method that the HTTP library does not know
/// replaced by "GET"; unchanged otherwise.
std::string libraryRequestLine(std::string bytes);

/// The path of a request target (everything before the first "?"), with every "%XX" escape
/// decoded and everything else, "+" included, left as it is. None when a "%" is not followed
/// by two hexadecimal digits.
std::optional<std::string> decodeTargetPath(std::string_view target);

}  // namespace talmor
