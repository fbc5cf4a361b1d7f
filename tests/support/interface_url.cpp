/*
 * Splits a printed interface URL into port, host and prefix, and builds the page's POST from those
 * parts, so Host and Origin name the same address.
 */
#include "support/interface_url.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/raw_http.h"

namespace talmor::test {

InterfaceUrl parseInterfaceUrl(const std::string& line) {
  static const std::regex form("http://(127\\.0\\.0\\.1:([0-9]+))(/[0-9a-f]{48}/)");
  std::smatch match;
  // The whole line must match: a trailing space or a missing last slash is refused.
  if (!std::regex_match(line, match, form)) {
    ADD_FAILURE() << "not an interface URL: " << line;
    return {};
  }
  return {std::stoi(match[2]), match[1], match[3]};
}

std::string pagePostRequest(const InterfaceUrl& url, const std::string& route, bool keepAlive) {
  // The prefix already ends in a slash, so `route` is appended without one.
  return controlRequest("POST", url.prefix + route, url.host,
                        {{"Origin", "http://" + url.host}, {"X-Talmor", "1"}}, keepAlive);
}

}  // namespace talmor::test
