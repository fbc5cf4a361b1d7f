#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talmor {

/// What a GET learns when the final reply's status line and headers are in, before any body
/// byte.
struct ReplyHead {
  long status = 0;
  /// A 206's Content-Range "bytes <first>-<last>/<total>"; absent when it has none of that
  /// form (an unknown total "*" included).
  struct Range {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
  };
  std::optional<Range> range;
  /// The body length the reply declares. Absent when it declares none, and also when the body
  /// arrives compressed: callers only ever see the decoded body, whose length is then unknown.
  std::optional<int64_t> declaredLength;
};

/// Basic authentication for one request (sent to the server only, never to a proxy).
struct BasicAuth {
  std::string user;
  std::string password;
};

/// One plain GET: no body, no headers of the caller's own.
struct GetRequest {
  std::string url;                         // https only; any other scheme is not sent
  std::chrono::milliseconds timeLimit{0};  // the whole request: connecting, waiting, the body
  std::optional<BasicAuth> auth;
  bool acceptCompressed = true;  // may the reply come compressed (decoded for the caller)
  /// Asks for the body from this byte on (Range: bytes=<from>-, never compressed); a 206 reply
  /// is then read like a 200. The caller checks the reply's range.
  std::optional<int64_t> rangeFrom;
  /// With rangeFrom: the last byte wanted (Range: bytes=<from>-<to>); else to the end.
  std::optional<int64_t> rangeTo;
};

/// Called once per GET with the final reply's head, before any body byte. Returns whether the
/// body is to be read; false ends the transfer quietly (the outcome is still Replied). The body
/// of a reply whose status is not 200 (or 206 for a request with a range) is never read,
/// whatever this returns.
using ReplyWatcher = std::function<bool(const ReplyHead& head)>;

/// Receives the decoded body of a 200 reply, block by block, in order. Returns false to stop
/// reading (a read limit reached, or the reader's own failure, which it keeps itself): the
/// transfer then ends quietly with outcome Replied and `stopped` set.
using BodyReader = std::function<bool(const char* data, size_t size)>;

/// How a GET ended.
struct GetResult {
  enum class Outcome {
    NotSent,     // no request could be built (a URL that does not parse or is not https),
                 // decided before anything is sent: `error` is libcurl's text
    NoResponse,  // no reply arrived: lookup, proxy, connection, TLS, the time limit, or what
                 // came back was no HTTP reply (HTTP/0.9-style bytes, a broken status line)
    Replied,     // a reply arrived; a 200 body was read to its end or until the reader stopped
    BodyFailed,  // a 200 reply whose body broke off (cut short, time limit, ...)
  };
  Outcome outcome = Outcome::NoResponse;
  ReplyHead head;      // valid for Replied and BodyFailed
  bool stopped = false;  // Replied: the watcher or the reader ended the transfer early
  bool silent = false;   // NoResponse or BodyFailed: the server sent nothing for silenceLimit()
  std::string error;   // libcurl's own text for NotSent, NoResponse and BodyFailed
  std::string cause;   // NoResponse: the likely cause and libcurl's text (failureCause)
};

/// How long a request may go without a byte from the server (connecting, the TLS handshake,
/// waiting for the head, between body blocks) before it ends: 30 seconds. A request that
/// falls silent before its head is one that got no reply; one that falls silent in its body
/// is one whose body broke off (`silent` set on the result). Read at the start of every
/// request; tests shorten it with ScopedSilenceLimit.
std::chrono::milliseconds silenceLimit();

/// Replaces the silence limit for the lifetime of this object. Set it before the requests it
/// is meant for start.
class ScopedSilenceLimit {
 public:
  explicit ScopedSilenceLimit(std::chrono::milliseconds limit);
  ~ScopedSilenceLimit();
  ScopedSilenceLimit(const ScopedSilenceLimit&) = delete;
  ScopedSilenceLimit& operator=(const ScopedSilenceLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

/// Settings of a transport; sharedTransport() uses the defaults. Tests shorten them.
struct TransportLimits {
  std::chrono::milliseconds handshakeLimit{20000};  // TLS handshake of a new connection
  std::chrono::seconds idleConnectionAge{90};       // an idle connection this old is closed
  size_t idleClients = 16;                          // pooled clients, each with its connections
  long connectionsPerClient = 2;                    // 16 x 2: at most 32 idle connections
};

/// An HTTPS client with pooled connections, on libcurl.
///
/// - HTTP/2 is offered through ALPN, else HTTP/1.1. Redirects are never followed: a 3xx is
///   the reply. Compression is requested and decoded transparently.
/// - Certificates are verified against the system's trust store and, when
///   settings().testCaPem is not empty, also against the PEM certificates it holds.
/// - The proxy comes from HTTPS_PROXY (else https_proxy), with the hosts of NO_PROXY (else
///   no_proxy) exempt; libcurl reads no proxy variable of its own (see environmentProxy()).
/// - Every socket is created close-on-exec, so no child process inherits a connection.
/// - The request carries no headers of ours: curl's default "Accept: */*" is suppressed; what
///   remains is what HTTP needs (Host, Accept-Encoding for the compression, Authorization).
/// - Time: `timeLimit` covers the whole request including the reading of the body, and no
///   stretch of it may pass without a byte from the server for longer than silenceLimit(). A new
///   connection's TLS handshake is limited to `handshakeLimit`, counted from its start (after
///   the TCP connection and any proxy tunnel are up); connecting itself has no limit of its
///   own beyond `timeLimit`. (Built on a libcurl whose TLS library is not OpenSSL, the
///   handshake limit covers the whole connection set-up instead, and settings().testCaPem is
///   not consulted.)
/// - Pooling: a client (a libcurl easy handle with its own connections) is taken from a pool
///   for each request, reset to exactly the settings above, and given back afterwards, so the
///   next request, on any task, carries on over its open connections. At most `idleClients`
///   clients wait in the pool, each keeping at most `connectionsPerClient` connections, which
///   bounds idle connections per host by `idleClients` and all together by their product. A
///   connection idle longer than `idleConnectionAge` is never reused, and a pooled client is
///   closed, with its connections, once its longest-idle connection reaches that age, whether
///   or not another request comes. A background task does that; it runs only while pooled
///   clients hold open connections.
///   DNS answers and TLS sessions are shared between all clients.
///
/// Safe for concurrent use from any number of tasks; each get() runs on the calling task and
/// calls the watcher and the reader there. The callbacks are not to throw; one that does (a
/// failed allocation) ends the request as BodyFailed with libcurl's "Out of memory".
class Transport {
 public:
  explicit Transport(TransportLimits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Sends `request` and streams the reply to the callbacks; see GetResult for the outcomes.
  /// The watcher may be empty (the body of a 200 is then read).
  GetResult get(const GetRequest& request, const ReplyWatcher& watcher,
                const BodyReader& reader);

 private:
  struct Client;
  struct State;
  std::unique_ptr<State> state_;
};

/// The one transport of the process, shared by the mirror and the update requests.
Transport& sharedTransport();

}  // namespace talmor
