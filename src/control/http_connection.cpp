// The request loop of one connection. A request's head must be complete within one fixed time
// from its first byte, however steadily its bytes trickle in, is capped in size, and is kept
// byte for byte, so the host, origin and marker tests see exactly what was sent.
#include "control/http_connection.h"

#include <optional>
#include <string>

#include "control/reply_writer.h"
#include "control/request_head.h"

namespace talmor {
namespace {

using Clock = ConnectionStream::Clock;

// What one connection has received and not yet taken, and the lines of a head taken from it.
class ConnectionInput {
 public:
  explicit ConnectionInput(ConnectionStream& stream) : stream_(stream) {}

  bool hasBuffered() const { return offset_ < buffer_.size(); }
  /// Starts a new head: whether any of it has arrived counts from here.
  void startHead() { receivedAny_ = hasBuffered(); }
  bool receivedAny() const { return receivedAny_; }

  /// The next line through its line feed, once the head taken so far plus this line stays
  /// within `cap`; none when the cap, the deadline, an error or the peer's end comes first.
  std::optional<std::string> nextLine(size_t& headSize, size_t cap, Clock::time_point deadline) {
    size_t end;
    while ((end = buffer_.find('\n', offset_)) == std::string::npos) {
      if (headSize + (buffer_.size() - offset_) > cap || !fill(deadline)) return std::nullopt;
    }
    std::string line = buffer_.substr(offset_, end + 1 - offset_);
    if (headSize + line.size() > cap) return std::nullopt;
    offset_ = end + 1;
    headSize += line.size();
    return line;
  }

 private:
  bool fill(Clock::time_point deadline) {
    char block[4096];
    ssize_t got = stream_.read(block, sizeof block, deadline);
    if (got <= 0) return false;
    receivedAny_ = true;
    buffer_.erase(0, offset_);
    offset_ = 0;
    buffer_.append(block, static_cast<size_t>(got));
    return true;
  }

  ConnectionStream& stream_;
  std::string buffer_;  // bytes received and not yet taken, from offset_ on
  size_t offset_ = 0;
  bool receivedAny_ = false;
};

// A reply of the HTTP layer itself, before any handler: the common headers and no body.
ControlReply refusal(int status) {
  ControlReply reply;
  reply.status = status;
  reply.headers = commonHeaders();
  return reply;
}

struct Served {
  bool goOn = false;
  ConnectionEnd end = ConnectionEnd::kDone;
};

class RequestLoop {
 public:
  RequestLoop(ConnectionStream& stream, const HttpHandler& handler, const HttpLimits& limits)
      : stream_(stream), input_(stream), handler_(handler), limits_(limits) {}

  bool waitForNext() {
    return input_.hasBuffered() || stream_.waitForRequest(limits_.idle);
  }

  Served serveOne(bool last) {
    Clock::time_point deadline = Clock::now() + limits_.headerRead;
    size_t headSize = 0;
    input_.startHead();
    std::optional<std::string> firstLine = input_.nextLine(headSize, limits_.headBytes, deadline);
    // Without a whole request line there is no request to answer; what came of one is unread.
    if (!firstLine) {
      return {false, input_.receivedAny() ? ConnectionEnd::kUnread : ConnectionEnd::kDone};
    }
    if (firstLine->size() > kHeadLineBytes) return refuse(414);
    std::optional<RequestLine> line = parseRequestLine(*firstLine);
    if (!line) return refuse(400);

    std::string head = *firstLine;
    for (;;) {
      std::optional<std::string> next = input_.nextLine(headSize, limits_.headBytes, deadline);
      if (!next || next->size() > kHeadLineBytes) return refuse(400);
      head += *next;
      if (*next == "\r\n") break;
    }
    return answer(*line, head, last);
  }

 private:
  Served answer(const RequestLine& line, const std::string& head, bool last) {
    RequestHead parsed = parseRequestHead(line.method, line.target, head);
    bool keepAlive = line.version == "HTTP/1.1" ? parsed.connection != "close"
                                                : parsed.connection == "Keep-Alive";
    // The body is never read, so nothing after it on this connection can be trusted.
    bool close = last || !keepAlive || parsed.hasBody;
    ControlReply reply = handler_(parsed.request);
    if (!send(reply, close, line.method == "HEAD")) return {false, ConnectionEnd::kDone};
    if (!close) return {true, ConnectionEnd::kDone};
    return {false, parsed.hasBody ? ConnectionEnd::kUnread : ConnectionEnd::kDone};
  }

  // A head that never reached the handler leaves no telling where a next request would begin.
  Served refuse(int status) {
    send(refusal(status), true, false);
    return {false, ConnectionEnd::kUnread};
  }

  bool send(const ControlReply& reply, bool close, bool headOnly) {
    auto keepAlive = std::chrono::duration_cast<std::chrono::seconds>(limits_.idle);
    return stream_.write(replyBytes(reply, ReplyFraming{close, headOnly, keepAlive}));
  }

  ConnectionStream& stream_;
  ConnectionInput input_;
  const HttpHandler& handler_;
  const HttpLimits& limits_;
};

}  // namespace

ConnectionEnd serveConnection(ConnectionStream& stream, const HttpHandler& handler,
                              const HttpLimits& limits, const std::function<bool()>& stopping) {
  RequestLoop loop(stream, handler, limits);
  for (size_t served = 0; served < kRequestsPerConnection && !stopping(); ++served) {
    // The first request's head is timed from the accept; later ones wait for their first
    // byte as long as the idle limit allows.
    if (served > 0 && !loop.waitForNext()) break;
    Served one = loop.serveOne(served + 1 == kRequestsPerConnection);
    if (!one.goOn) return one.end;
  }
  return ConnectionEnd::kDone;
}

}  // namespace talmor
