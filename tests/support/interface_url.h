#pragma once

#include <string>

namespace talmor::test {

/// The URL the interface mode prints: http://127.0.0.1:<port>/<48 hex digits>/
struct InterfaceUrl {
  int port = 0;         // 0 when the line was not such a URL
  std::string host;     // "127.0.0.1:<port>", the only Host the launcher accepts
  std::string prefix;   // "/<48 hex digits>/"
};

/// Reads a printed interface URL; adds a test failure and returns port 0 for anything else.
InterfaceUrl parseInterfaceUrl(const std::string& line);

/// A POST of `route` as the page sends it: the exact Host and Origin, "X-Talmor: 1", no body.
std::string pagePostRequest(const InterfaceUrl& url, const std::string& route,
                            bool keepAlive = false);

}  // namespace talmor::test
