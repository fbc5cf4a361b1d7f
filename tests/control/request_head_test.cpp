/*
 * Checks how the raw text of an HTTP request head becomes the values a handler works with.
 * parseRequestLine splits the first line, decodeTargetPath turns its target into a path, and
 * parseRequestHead combines a method, a target and the head's text into a request plus a flag for
 * a body. Most tests run a table of inputs, including malformed ones, against exact results; a
 * refusal shows as nullopt or as an empty value.
 */
#include "control/request_head.h"

#include <gtest/gtest.h>

#include <optional>

namespace talmor {
namespace {

TEST(RequestHeadTest, TargetPathDecodesEscapesOnly) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  };
  // The query is cut off before decoding: "/abc/%3F?%zz" gives "/abc/?", as the escaped question
  // mark does not start a query and the bad escape after the real one is never looked at. A bad
  // escape in the path refuses the whole target. The %00 case needs an explicit length of 6, since
  // a plain literal would end at the NUL.
  const Case cases[] = {
      {"/abc/", "/abc/"},
      {"/abc/ping?x=1", "/abc/ping"},
      {"/%61bc/", "/abc/"},
      {"/abc/a%2Fb", "/abc/a/b"},
      {"/abc/a%2fb", "/abc/a/b"},
      {"/abc/a+b", "/abc/a+b"},
      {"/abc/a%20b", "/abc/a b"},
      {"/abc/%00", std::string("/abc/\0", 6)},
      {"/abc/%D0%98", "/abc/И"},
      {"/abc/%3F?%zz", "/abc/?"},
      {"/abc/%u0041", std::nullopt},
      {"/abc/%zz", std::nullopt},
      {"/abc/%4", std::nullopt},
      {"/abc/%", std::nullopt},
      {"", ""},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(decodeTargetPath(each.target), each.path) << each.target;
  }
}

// Header names match in any case, blanks around a value are trimmed, and the first of repeated
// Origin or X-Talmor lines wins. Only the path is percent-decoded: "%70ing" becomes "ping", while
// the marker stays "%31" and so does not equal "1".
TEST(RequestHeadTest, HeaderValuesAreTakenAsSent) {
  RequestHead head = parseRequestHead(
      "POST", "/s/%70ing",
      "POST /s/%70ing HTTP/1.1\r\n"
      "host:  127.0.0.1%3A80 \t\r\n"
      "ORIGIN: http://127.0.0.1:80\r\n"
      "Origin: http://evil.example\r\n"
      "X-Talmor: %31\r\n"
      "X-Talmor: 1\r\n"
      "\r\n");
  EXPECT_EQ(head.request.method, "POST");
  EXPECT_EQ(head.request.path, "/s/ping");
  EXPECT_EQ(head.request.host, "127.0.0.1%3A80");
  EXPECT_EQ(head.request.origin, "http://127.0.0.1:80");
  EXPECT_EQ(head.request.marker, "%31");
  EXPECT_FALSE(head.hasBody);
}

TEST(RequestHeadTest, HostMustBeGivenExactlyOnce) {
  const char* heads[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nHost: 127.0.0.1:80\r\n\r\n",
      "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
      // A line without CR LF is not a header line, so the later Host is the only one.
      "GET / HTTP/1.1\r\nHost: evil.example\nHost: 127.0.0.1:80\r\n\r\n",
      // Nothing after the blank line belongs to the head.
      "GET / HTTP/1.1\r\n\r\nHost: 127.0.0.1:80\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : 127.0.0.1:80\r\n\r\n",
  };
  // Matched to `heads` by index, so both arrays must change together. A repeated Host gives the
  // same empty value as a missing one, even when the two copies agree.
  const char* hosts[] = {"", "", "127.0.0.1:80", "", ""};
  for (size_t i = 0; i < std::size(heads); ++i) {
    EXPECT_EQ(parseRequestHead("GET", "/", heads[i]).request.host, hosts[i]) << heads[i];
  }
}

// Only the exact length "0" counts as no body; "00" is already taken as one, and so is any
// Transfer-Encoding tried here, even "identity".
TEST(RequestHeadTest, BodiesAreNoticed) {
  struct Case {
    const char* header;
    bool body;
  };
  for (const Case& each : {Case{"Content-Length: 0", false}, Case{"Content-Length: 5", true},
                           Case{"content-length: 00", true},
                           Case{"Transfer-Encoding: chunked", true},
                           Case{"Transfer-Encoding: identity", true}, Case{"Accept: x", false}}) {
    std::string head = std::string("POST / HTTP/1.1\r\n") + each.header + "\r\n\r\n";
    EXPECT_EQ(parseRequestHead("POST", "/", head).hasBody, each.body) << each.header;
  }
}

// Any token is a method, and the handler gets it as sent; the target and the version are
// checked as strictly as HTTP/1.1 asks.
TEST(RequestHeadTest, RequestLinesSplitIntoMethodTargetAndVersion) {
  struct Case {
    std::string line;
    std::optional<RequestLine> parts;
  };
  // The line ending is part of the input: a bare LF or no ending is refused. Exactly one space
  // separates the parts, so a doubled space or a space in the target is refused too.
  const Case cases[] = {
      {"GET /a/?x=1 HTTP/1.1\r\n", RequestLine{"GET", "/a/?x=1", "HTTP/1.1"}},
      {"PROPFIND /a/ HTTP/1.0\r\n", RequestLine{"PROPFIND", "/a/", "HTTP/1.0"}},
      {"get /a/ HTTP/1.1\r\n", RequestLine{"get", "/a/", "HTTP/1.1"}},
      {"GET /a/ HTTP/1.1\n", std::nullopt},
      {"GET /a/ HTTP/1.1", std::nullopt},
      {"GET /a/ HTTP/7.1\r\n", std::nullopt},
      {"GET /a/ http/1.1\r\n", std::nullopt},
      {"GET /a b/ HTTP/1.1\r\n", std::nullopt},
      {"GET  /a/ HTTP/1.1\r\n", std::nullopt},
      {"GET ?x HTTP/1.1\r\n", std::nullopt},
      {"GET HTTP/1.1\r\n", std::nullopt},
      {" GET /a/ HTTP/1.1\r\n", std::nullopt},
      {"G\x01T /a/ HTTP/1.1\r\n", std::nullopt},
      {"A/B /a/ HTTP/1.1\r\n", std::nullopt},
      {"GET /a/\x7f HTTP/1.1\r\n", std::nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.line);
    std::optional<RequestLine> parts = parseRequestLine(each.line);
    // Asserting that both sides agree makes it enough to test `parts` before dereferencing either.
    ASSERT_EQ(parts.has_value(), each.parts.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->method, each.parts->method);
    EXPECT_EQ(parts->target, each.parts->target);
    EXPECT_EQ(parts->version, each.parts->version);
  }
}

}  // namespace
}  // namespace talmor
