/*
 * Builds a whole HTTP/1.1 reply as one string, in the order it is sent. The framing decides the
 * connection headers and whether the body is left out, while the reply supplies everything else.
 */
#include "control/reply_writer.h"

#include "control/http_connection.h"

namespace talmor {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 414: return "URI Too Long";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Other codes get a phrase by their class: 304 gives "OK", 418 "Bad Request" and 502 "Internal
    // Server Error".
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

void addHeader(std::string& out, const std::string& name, const std::string& value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::string replyBytes(const ControlReply& reply, const ReplyFraming& framing) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    reasonPhrase(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) addHeader(out, name, value);
  if (framing.close) {
    addHeader(out, "Connection", "close");
  } else {
    // `max` is the same constant in every reply, not a count of the requests left.
    addHeader(out, "Keep-Alive", "timeout=" + std::to_string(framing.keepAlive.count()) +
                                     ", max=" + std::to_string(kRequestsPerConnection));
  }
  // For a HEAD request this is still the size of the full body, although the body is then left
  // out.
  if (reply.status != 204) addHeader(out, "Content-Length", std::to_string(reply.body.size()));
  out.append("\r\n");
  if (!framing.headOnly) out.append(reply.body);
  return out;
}

}  // namespace talmor
