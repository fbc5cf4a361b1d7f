/*
 * Feeds serveConnection all the bytes of one connection from memory and compares three results:
 * the bytes written back, the requests the handler saw and how the connection ended. MemoryStream
 * takes the place of the socket and EchoHandler that of the control server, so only parsing and
 * framing are under test. Each case gets its own stream and handler and the default limits.
 */
#include "control/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace talmor {
namespace {

// One connection's bytes in memory: what the client sent at once, and what came back.
class MemoryStream final : public ConnectionStream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}

  // Returns 0 once the input is used up, which reads as the client having closed its side. The
  // deadline is ignored because nothing here ever blocks.
  ssize_t read(char* into, size_t size, Clock::time_point) override {
    size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(into, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  bool write(std::string_view bytes) override {
    output.append(bytes);
    return true;
  }
  // Answers at once: true while unread bytes remain. An empty input is therefore an idle
  // connection that ends without any reply.
  bool waitForRequest(std::chrono::milliseconds) override { return offset_ < input_.size(); }

  std::string output;

 private:
  std::string input_;
  size_t offset_ = 0;
};

// A handler that answers every request with its method and path, and notes what it was asked.
struct EchoHandler {
  std::vector<std::string> asked;
  ControlReply operator()(const ControlRequest& request) {
    asked.push_back(request.method + " " + request.path);
    ControlReply reply;
    // Sets neither Connection nor Content-Length, so those lines in the expected output must come
    // from the connection layer.
    reply.headers = {{"X-First", "1"}, {"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = request.method + " " + request.path + "\n";
    return reply;
  }
};

// The same text is expected on every reply that stays open; max is not counted down from one
// request to the next.
const std::string kKeepAlive = "Keep-Alive: timeout=20, max=1000\r\n";

// The length describes the body even when it is left out: the reply to "HEAD /a" says
// Content-Length: 8, for "HEAD /a" and its line feed, and then ends.
std::string echoReply(const std::string& body, const std::string& connection,
                      bool withBody = true) {
  return "HTTP/1.1 200 OK\r\nX-First: 1\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         connection + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (withBody ? body : "");
}

// The framing rules of HTTP/1.1 for one connection, byte for byte: which requests keep it
// open, what a HEAD gets, and that a request left incomplete or malformed ends it.
TEST(HttpConnectionTest, RepliesAreFramedAsHttpOneOneAsks) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::vector<std::string> asked;
    ConnectionEnd end;
  };
  const std::string close = "Connection: close\r\n";
  // Where "GET /b" follows a request that ends the connection, its absence from asked proves that
  // reading stopped. Those leftovers still count as kDone after a normal close, while an unread
  // body, a refused request or a cut-off head gives kUnread. The long request line exceeds
  // kHeadLineBytes by 14 characters, "GET /" and " HTTP/1.1". A head cut off after its request
  // line gets a 400, but a cut-off request line gets no reply.
  const Case cases[] = {
      {"two requests kept alive",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\n\r\n",
       echoReply("GET /a\n", kKeepAlive) + echoReply("POST /b\n", kKeepAlive),
       {"GET /a", "POST /b"},
       ConnectionEnd::kDone},
      {"the client closes", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       echoReply("GET /a\n", close), {"GET /a"}, ConnectionEnd::kDone},
      {"HTTP/1.0 closes unless asked", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       echoReply("GET /a\n", close), {"GET /a"}, ConnectionEnd::kDone},
      {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       echoReply("GET /a\n", kKeepAlive), {"GET /a"}, ConnectionEnd::kDone},
      {"HEAD has no body", "HEAD /a HTTP/1.1\r\n\r\n", echoReply("HEAD /a\n", kKeepAlive, false),
       {"HEAD /a"}, ConnectionEnd::kDone},
      {"a body is never read", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n",
       echoReply("POST /a\n", close), {"POST /a"}, ConnectionEnd::kUnread},
      {"bare line feeds do not end the head", "GET /a HTTP/1.1\r\n\n\r\n",
       echoReply("GET /a\n", kKeepAlive), {"GET /a"}, ConnectionEnd::kDone},
      {"malformed request line", "GET /a HTTP/2\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + close + "Content-Length: 0\r\n\r\n", {},
       ConnectionEnd::kUnread},
      {"request line too long", "GET /" + std::string(kHeadLineBytes, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n" + close + "Content-Length: 0\r\n\r\n", {},
       ConnectionEnd::kUnread},
      {"head cut off", "GET /a HTTP/1.1\r\nHost: h\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + close + "Content-Length: 0\r\n\r\n", {},
       ConnectionEnd::kUnread},
      {"request line cut off", "GET /a HTT", "", {}, ConnectionEnd::kUnread},
      {"nothing sent", "", "", {}, ConnectionEnd::kDone},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    MemoryStream stream(each.input);
    EchoHandler echo;
    HttpLimits limits;
    // The lambda passes requests on by reference, so that asked fills up in this echo object and
    // not in a copy.
    ConnectionEnd end = serveConnection(
        stream, [&](const ControlRequest& request) { return echo(request); }, limits,
        [] { return false; });
    // The layer's own refusals carry the common headers; compare the rest of their bytes.
    std::string output = stream.output;
    for (const auto& [name, value] : commonHeaders()) {
      std::string line = name + ": " + value + "\r\n";
      // Erases every occurrence, because one output can hold several replies; the search starts
      // again from the front after each removal.
      for (size_t at; (at = output.find(line)) != std::string::npos;) output.erase(at, line.size());
    }
    EXPECT_EQ(output, each.output);
    EXPECT_EQ(echo.asked, each.asked);
    EXPECT_EQ(end, each.end);
  }
}

}  // namespace
}  // namespace talmor
