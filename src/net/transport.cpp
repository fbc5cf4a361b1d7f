#include "net/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/settings.h"
#include "net/system_trust.h"
#include "net/transport_setup.h"
#include "net/trust_store.h"
#include "sync/failure_cause.h"

namespace talmor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSilenceLimit = std::chrono::seconds(30);
std::atomic<int64_t> silenceLimitMillis{kSilenceLimit.count()};

// libcurl has no limit for the TLS handshake alone (its connect timeout also covers the name
// lookup and the TCP connection), so the handshake is timed here: OpenSSL's info callback marks
// its start and end on the connection's context, and the progress callback, which libcurl calls
// about once a second even while a handshake stalls, ends the request when it runs too long.
struct HandshakeClock {
  std::atomic<int64_t> startedNanos{0};  // 0: not started
  std::atomic<bool> done{false};
};

using ClockHolder = std::shared_ptr<HandshakeClock>;

void freeClockHolder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClockHolder*>(holder);
}

int clockIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeClockHolder);
  return index;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void onTlsInfo(const SSL* ssl, int where, int) {
  auto* holder = static_cast<ClockHolder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), clockIndex()));
  if (holder == nullptr) return;
  HandshakeClock& clock = **holder;
  // Only the first handshake of a connection is timed; later messages (session tickets) and
  // later requests over the same connection are not.
  if ((where & SSL_CB_HANDSHAKE_START) && clock.startedNanos.load() == 0) {
    clock.startedNanos.store(nowNanos());
  }
  if (where & SSL_CB_HANDSHAKE_DONE) clock.done.store(true);
}

// One attempt: what the callbacks need, on the calling task's stack.
struct Attempt {
  const ReplyWatcher* watcher = nullptr;
  const BodyReader* reader = nullptr;
  std::chrono::milliseconds handshakeLimit{0};
  CURL* handle = nullptr;
  ClockHolder clock = std::make_shared<HandshakeClock>();

  bool headSeen = false;
  bool ranged = false;  // the request asked for a range: a 206 body is read too
  bool readBody = false;
  bool ended = false;    // we ended the transfer on purpose
  bool stopped = false;  // ... because the watcher or the reader asked to
  bool handshakeTimedOut = false;
  // The silence limit: the last moment the server was heard from (a handshake that ended, a
  // header line, body bytes), and whether the request ended for having heard nothing since.
  int64_t silenceNanos = 0;  // 0: no limit
  int64_t heardNanos = 0;
  curl_off_t bodyBytesSeen = 0;
  bool handshakeSeen = false;
  bool silent = false;
  bool callerThrew = false;  // a callback threw; it must not unwind through libcurl
  ReplyHead head;
};

// Runs a caller's callback; an exception ends the transfer as a failure instead of unwinding
// through libcurl.
template <typename Call>
bool guarded(Attempt* attempt, Call call) {
  try {
    return call();
  } catch (...) {
    attempt->callerThrew = true;
    return false;
  }
}

CURLcode onSslContext(CURL*, void* sslContext, void* userData) {
  auto* attempt = static_cast<Attempt*>(userData);
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (!useSystemTrustStore(context)) return CURLE_OUT_OF_MEMORY;
  // The context belongs to the new connection, which may outlive this attempt in the pool;
  // it therefore holds its own reference to the clock.
  delete static_cast<ClockHolder*>(SSL_CTX_get_ex_data(context, clockIndex()));
  auto* holder = new ClockHolder(attempt->clock);
  if (SSL_CTX_set_ex_data(context, clockIndex(), holder) != 1) delete holder;
  SSL_CTX_set_info_callback(context, onTlsInfo);
  return CURLE_OK;
}

int onProgress(void* userData, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* attempt = static_cast<Attempt*>(userData);
  const HandshakeClock& clock = *attempt->clock;
  const int64_t now = nowNanos();
  const bool handshakeDone = clock.done.load();
  if (received != attempt->bodyBytesSeen || (handshakeDone && !attempt->handshakeSeen)) {
    attempt->bodyBytesSeen = received;
    attempt->handshakeSeen = handshakeDone;
    attempt->heardNanos = now;
  }
  const int64_t started = clock.startedNanos.load();
  if (started != 0 && !handshakeDone &&
      now - started > std::chrono::nanoseconds(attempt->handshakeLimit).count()) {
    attempt->handshakeTimedOut = true;
    return 1;
  }
  if (attempt->silenceNanos > 0 && now - attempt->heardNanos > attempt->silenceNanos) {
    attempt->silent = true;
    return 1;
  }
  return 0;
}

std::optional<int64_t> declaredLength(CURL* handle) {
  struct curl_header* encoding = nullptr;
  if (curl_easy_header(handle, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK &&
      !curl_strequal(encoding->value, "identity")) {
    return std::nullopt;  // the length of the compressed form, not of what the reader gets
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(length);
}

std::optional<ReplyHead::Range> contentRange(CURL* handle) {
  struct curl_header* header = nullptr;
  if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  long long first = 0;
  long long last = 0;
  long long total = 0;
  int consumed = 0;
  if (std::sscanf(header->value, "bytes %lld-%lld/%lld%n", &first, &last, &total, &consumed) != 3 ||
      header->value[consumed] != '\0' || first < 0 || last < first || total <= last) {
    return std::nullopt;
  }
  return ReplyHead::Range{first, last, total};
}

size_t onHeader(char* data, size_t size, size_t count, void* userData) {
  auto* attempt = static_cast<Attempt*>(userData);
  size_t length = size * count;
  attempt->heardNanos = nowNanos();
  std::string_view line(data, length);
  // Header blocks end in an empty line; trailers after a chunked body end the same way.
  if (attempt->headSeen || (line != "\r\n" && line != "\n")) return length;
  long status = 0;
  curl_easy_getinfo(attempt->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim reply; the final one follows
  attempt->headSeen = true;
  attempt->head.status = status;
  attempt->head.declaredLength = declaredLength(attempt->handle);
  if (status == 206) attempt->head.range = contentRange(attempt->handle);
  bool wanted = !*attempt->watcher ||
                guarded(attempt, [&] { return (*attempt->watcher)(attempt->head); });
  attempt->readBody = wanted && (status == 200 || (status == 206 && attempt->ranged));
  if (attempt->readBody) return length;
  attempt->ended = true;
  attempt->stopped = !wanted;
  return 0;  // ends the transfer without reading the body
}

size_t onBody(char* data, size_t size, size_t count, void* userData) {
  auto* attempt = static_cast<Attempt*>(userData);
  size_t length = size * count;
  attempt->heardNanos = nowNanos();
  if (!attempt->readBody) {
    attempt->ended = true;
    return 0;
  }
  if (length == 0 || !*attempt->reader ||
      guarded(attempt, [&] { return (*attempt->reader)(data, length); })) {
    return length;
  }
  attempt->ended = true;
  attempt->stopped = true;
  return 0;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The request's URL, parsed once before anything is sent: a URL that does not parse or is not
// https is the only request that cannot be built. libcurl then sends exactly this parse, so
// whatever goes wrong afterwards (a reply that is not HTTP included) is no failure of the URL.
std::variant<UrlHandle, std::string> parsedUrl(const std::string& text) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  char* scheme = nullptr;
  bool https = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
               scheme != nullptr && curl_strequal(scheme, "https");
  curl_free(scheme);
  if (!https) return std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  return url;
}

}  // namespace

// A pooled libcurl client and the connections it holds open, each with the moment its last
// request ended (or, while it is being set up, the moment it was opened).
struct Transport::Client {
  CURL* handle = nullptr;
  std::map<curl_socket_t, Clock::time_point> connections;

  ~Client() {
    if (handle != nullptr) curl_easy_cleanup(handle);  // closes its connections
  }

  // When the longest-idle connection reaches `age`; none without connections.
  std::optional<Clock::time_point> closesAt(std::chrono::seconds age) const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [socket, lastUse] : connections) {
      if (!earliest || lastUse < *earliest) earliest = lastUse;
    }
    if (earliest) *earliest += age;
    return earliest;
  }

  static curl_socket_t open(void* self, curlsocktype, curl_sockaddr* address) {
    curl_socket_t socket = openCloseOnExecSocket(address);
    if (socket != CURL_SOCKET_BAD) static_cast<Client*>(self)->connections[socket] = Clock::now();
    return socket;
  }
  static int close(void* self, curl_socket_t socket) {
    static_cast<Client*>(self)->connections.erase(socket);
    return ::close(socket);
  }
};

struct Transport::State {
  using ClientPtr = std::unique_ptr<Client>;

  TransportLimits limits;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex poolMutex;
  std::condition_variable poolChanged;
  std::vector<ClientPtr> pool;  // most recently returned last
  // Closes pooled clients whose connections have been idle too long. It runs only while some
  // pooled client holds a connection, and ends by itself when none does.
  std::thread reaper;
  bool reaperRunning = false;
  bool stopping = false;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->shareLocks[data].unlock();
  }

  explicit State(TransportLimits chosen) : limits(chosen) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Connections themselves stay with each client: libcurl does not support a shared
    // connection cache used by several tasks at once.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~State() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      stopping = true;
    }
    poolChanged.notify_all();
    if (reaper.joinable()) reaper.join();
    pool.clear();
    curl_share_cleanup(share);
  }

  ClientPtr take() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (!pool.empty()) {
        ClientPtr client = std::move(pool.back());
        pool.pop_back();
        return client;
      }
    }
    auto client = std::make_unique<Client>();
    client->handle = curl_easy_init();
    if (client->handle == nullptr) return nullptr;
    return client;
  }

  void giveBack(ClientPtr client) {
    std::unique_lock<std::mutex> lock(poolMutex);
    if (pool.size() >= limits.idleClients) {
      lock.unlock();
      return;  // `client` closes here, outside the lock
    }
    const bool holdsConnections = !client->connections.empty();
    pool.push_back(std::move(client));
    if (!holdsConnections) return;
    if (reaperRunning) {
      poolChanged.notify_one();
      return;
    }
    // A reaper that ended has given up the lock for good; joining it here cannot wait on us.
    if (reaper.joinable()) reaper.join();
    try {
      reaper = std::thread([this] { reap(); });
      reaperRunning = true;
    } catch (const std::system_error&) {
      // Without a thread the connections stay until their client is used again; libcurl then
      // closes those past their age instead of reusing them.
    }
  }

  void reap() {
    std::unique_lock<std::mutex> lock(poolMutex);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      std::vector<ClientPtr> expired;
      std::optional<Clock::time_point> next;
      for (auto it = pool.begin(); it != pool.end();) {
        std::optional<Clock::time_point> closesAt = (*it)->closesAt(limits.idleConnectionAge);
        if (closesAt && *closesAt <= now) {
          expired.push_back(std::move(*it));
          it = pool.erase(it);
          continue;
        }
        if (closesAt && (!next || *closesAt < *next)) next = closesAt;
        ++it;
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();  // closing a TLS connection may take a moment; not under the lock
        lock.lock();
        continue;
      }
      if (!next) break;
      poolChanged.wait_until(lock, *next);
    }
    reaperRunning = false;
  }
};

std::chrono::milliseconds silenceLimit() {
  return std::chrono::milliseconds(silenceLimitMillis.load());
}

ScopedSilenceLimit::ScopedSilenceLimit(std::chrono::milliseconds limit)
    : previous_(silenceLimit()) {
  silenceLimitMillis.store(limit.count());
}

ScopedSilenceLimit::~ScopedSilenceLimit() { silenceLimitMillis.store(previous_.count()); }

Transport::Transport(TransportLimits limits) : state_(std::make_unique<State>(limits)) {}

Transport::~Transport() = default;

namespace {

void configure(CURL* handle, const GetRequest& request, const TransportLimits& limits,
               Attempt& attempt, CURLSH* share, curl_slist* headers, char* errorText) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.rangeFrom) {
    attempt.ranged = true;
    const std::string range = std::to_string(*request.rangeFrom) + "-" +
                              (request.rangeTo ? std::to_string(*request.rangeTo) : "");
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());  // copied by libcurl
  } else if (request.acceptCompressed) {
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  }
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  useEnvironmentProxy(handle);

  long limit = static_cast<long>(request.timeLimit.count());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limit);
  // Without a connect timeout libcurl applies a default of its own; the request's limit is
  // the only one connecting gets.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limit);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, limits.connectionsPerClient);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(limits.idleConnectionAge.count()));

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  useSystemTrust(handle);
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &attempt);
  } else {
    // A TLS library without a context to reach (not OpenSSL): the handshake cannot be timed
    // alone, so the whole connection set-up, handshake included, gets its limit instead.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(limit, static_cast<long>(limits.handshakeLimit.count())));
  }

  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &attempt);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &attempt);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &attempt);

  if (request.auth) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERNAME, request.auth->user.c_str());
    curl_easy_setopt(handle, CURLOPT_PASSWORD, request.auth->password.c_str());
  }
}

}  // namespace

GetResult Transport::get(const GetRequest& request, const ReplyWatcher& watcher,
                         const BodyReader& reader) {
  GetResult result;
  std::variant<UrlHandle, std::string> url = parsedUrl(request.url);
  if (const std::string* refusal = std::get_if<std::string>(&url)) {
    result.outcome = GetResult::Outcome::NotSent;
    result.error = *refusal;
    return result;
  }
  std::unique_ptr<Client> client = state_->take();
  if (!client) {
    result.outcome = GetResult::Outcome::NotSent;
    result.error = curl_easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  CURL* handle = client->handle;
  // A pooled client keeps its connections, DNS answers and TLS sessions across a reset, and
  // nothing else of the previous request.
  curl_easy_reset(handle);

  Attempt attempt;
  attempt.watcher = &watcher;
  attempt.reader = &reader;
  attempt.handshakeLimit = state_->limits.handshakeLimit;
  attempt.handle = handle;
  attempt.silenceNanos = std::chrono::nanoseconds(silenceLimit()).count();
  attempt.heardNanos = nowNanos();
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");

  configure(handle, request, state_->limits, attempt, state_->share, headers, errorText);
  // Connections remember these for as long as they live, across later resets.
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Client::open);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, client.get());
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &Client::close);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, client.get());
  curl_easy_setopt(handle, CURLOPT_CURLU, std::get<UrlHandle>(url).get());
  CURLcode code = curl_easy_perform(handle);

  // The connection this request used, if it stays open, is idle from now on.
  curl_socket_t used = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK &&
      client->connections.contains(used)) {
    client->connections[used] = Clock::now();
  }
  std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  std::string cause = failureCause(handle, code, text);
  // Nothing of this request may stay behind in the pooled client.
  curl_easy_reset(handle);
  curl_slist_free_all(headers);
  state_->giveBack(std::move(client));

  result.head = attempt.head;
  if (attempt.callerThrew) {
    result.outcome = attempt.headSeen ? GetResult::Outcome::BodyFailed
                                      : GetResult::Outcome::NoResponse;
    result.error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return result;
  }
  if (code == CURLE_OK || (attempt.headSeen && attempt.ended)) {
    result.outcome = attempt.headSeen ? GetResult::Outcome::Replied
                                      : GetResult::Outcome::NoResponse;
    result.stopped = attempt.stopped;
    if (!attempt.headSeen) result.error = "no reply";
    return result;
  }
  // The URL was sound, so a failure without a head is always one of getting a reply: name
  // lookup, connection, proxy, TLS, the time limit, or bytes that are no HTTP reply at all.
  result.outcome = attempt.headSeen ? GetResult::Outcome::BodyFailed
                                    : GetResult::Outcome::NoResponse;
  if (!attempt.headSeen && attempt.handshakeTimedOut) {
    text = "TLS handshake timed out";
    cause = failureCause(nullptr, CURLE_OPERATION_TIMEDOUT, text);
  }
  if (attempt.silent) {
    result.silent = true;
    text = "No data from the server for " + std::to_string(attempt.silenceNanos / 1000000) +
           " ms";
    cause = failureCause(nullptr, CURLE_OPERATION_TIMEDOUT, text);
  }
  result.error = text;
  if (!attempt.headSeen) result.cause = cause;
  return result;
}

Transport& sharedTransport() {
  // Lives as long as the process: tasks may still be in a request while it ends.
  static Transport* transport = new Transport();
  return *transport;
}

}  // namespace talmor
