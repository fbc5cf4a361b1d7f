#include "sync/mirror_request.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/settings.h"

namespace talmor {

std::atomic<int32_t> lastGoodMirror{0};

namespace {

constexpr std::chrono::milliseconds kRequestLimit = std::chrono::hours(1);
std::atomic<int64_t> requestLimitMillis{kRequestLimit.count()};
constexpr const char* kNotConfigured = "Канал обновлений не настроен";
constexpr const char* kUnreachable = "Сервер обновлений недоступен";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle newUrl() { return UrlHandle(curl_url(), curl_url_cleanup); }

bool hasPart(CURLU* url, CURLUPart part, std::string* value = nullptr) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return false;
  if (value != nullptr) *value = text != nullptr ? text : "";
  curl_free(text);
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// libcurl reads "https:/host" and "https:///host" as naming a host; a base must spell out its
// authority after "//", or it has none.
bool authorityWritten(const std::string& base) {
  size_t colon = base.find(':');
  return colon != std::string::npos && base.compare(colon + 1, 2, "//") == 0 &&
         base.size() > colon + 3 && base[colon + 3] != '/';
}

// A mirror base must be an https URL with a host and without user information; credentials
// come only from the syncAuth setting.
bool acceptableBase(const std::string& base) {
  if (!authorityWritten(base)) return false;
  UrlHandle url = newUrl();
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme;
  std::string host;
  if (!hasPart(url.get(), CURLUPART_SCHEME, &scheme) || lowered(scheme) != "https") return false;
  if (!hasPart(url.get(), CURLUPART_HOST, &host) || host.empty()) return false;
  return !hasPart(url.get(), CURLUPART_USER) && !hasPart(url.get(), CURLUPART_PASSWORD) &&
         !hasPart(url.get(), CURLUPART_OPTIONS);
}

std::string joined(const std::string& base, const std::string& path) {
  std::string url = base;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + path;
}

// The joined URL in the form libcurl built from it, or libcurl's own reason why it cannot.
Result<std::string> requestUrl(const std::string& text) {
  UrlHandle url = newUrl();
  if (!url) return Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (code != CURLUE_OK) return Error(curl_url_strerror(code));
  std::string built;
  if (!hasPart(url.get(), CURLUPART_URL, &built)) {
    return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  return built;
}

std::optional<BasicAuth> credentials(const std::string& syncAuth) {
  if (syncAuth.empty()) return std::nullopt;
  size_t colon = syncAuth.find(':');
  return BasicAuth{syncAuth.substr(0, colon), syncAuth.substr(colon + 1)};
}

MirrorAttempt refusal(std::string text, bool retry, std::string cause = "") {
  MirrorAttempt attempt;
  attempt.result.requestError = Error(std::move(text)).withCause(std::move(cause));
  attempt.retry = retry;
  return attempt;
}

std::vector<std::string> mirrorList(const std::string& bases) {
  std::vector<std::string> list;
  size_t start = 0;
  while (true) {
    size_t bar = bases.find('|', start);
    list.push_back(bases.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return list;
    start = bar + 1;
  }
}

}  // namespace

std::chrono::milliseconds mirrorRequestLimit() {
  return std::chrono::milliseconds(requestLimitMillis.load());
}

ScopedMirrorRequestLimit::ScopedMirrorRequestLimit(std::chrono::milliseconds limit)
    : previous_(mirrorRequestLimit()) {
  requestLimitMillis.store(limit.count());
}

ScopedMirrorRequestLimit::~ScopedMirrorRequestLimit() {
  requestLimitMillis.store(previous_.count());
}

namespace {

// The refusal for a GET that got no reply; nothing when a mirror answered.
std::optional<MirrorAttempt> unanswered(const GetResult& result) {
  switch (result.outcome) {
    case GetResult::Outcome::NotSent:
      return refusal(result.error, false);
    case GetResult::Outcome::NoResponse:
      return refusal(kUnreachable, true, result.cause);
    case GetResult::Outcome::Replied:
    case GetResult::Outcome::BodyFailed:
      break;
  }
  return std::nullopt;
}

// A mirror that answered, with the error of a body that broke off, if it did.
MirrorAttempt answeredWith(const GetResult& result) {
  MirrorAttempt attempt;
  attempt.answered = true;
  if (result.outcome == GetResult::Outcome::BodyFailed) {
    attempt.result.bodyError = Error(result.silent ? kUnreachable : result.error);
  }
  return attempt;
}

// One GET of `url` from `from` on (0: the whole object); `refusedRange` is set when a range
// was asked and the reply was a 206 for another range, or a 416.
GetResult getFrom(const std::string& url, const std::string& syncAuth, int64_t from,
                  const BodyReader& reader,
                  const std::function<bool(int64_t start)>& answered, bool* refusedRange) {
  GetRequest request{url, mirrorRequestLimit(), credentials(syncAuth)};
  if (from > 0) request.rangeFrom = from;
  return sharedTransport().get(
      request,
      [&](const ReplyHead& head) {
        if (head.status == 200) return !answered || answered(0);  // the whole object
        if (from == 0 || (head.status != 206 && head.status != 416)) return true;
        const bool fits = head.status == 206 && head.range && head.range->first == from &&
                          head.range->last + 1 == head.range->total;
        if (!fits) *refusedRange = true;
        return fits && (!answered || answered(from));
      },
      reader);
}

}  // namespace

MirrorAttempt syncRequestFrom(const std::string& base, const std::string& path,
                              const BodyReader& reader,
                              const std::function<bool(int64_t start)>& answered, int64_t from) {
  const std::string& syncAuth = settings().syncAuth;
  if (!acceptableBase(base) || (!syncAuth.empty() && syncAuth.find(':') == std::string::npos)) {
    return refusal(kNotConfigured, false);
  }
  Result<std::string> url = requestUrl(joined(base, path));
  if (!url.ok()) return refusal(url.error().text(), false);

  bool refusedRange = false;
  GetResult result = getFrom(url.value(), syncAuth, from, reader, answered, &refusedRange);
  if (refusedRange) {
    // A mirror that does not serve ranges, or not this one: the whole object, from it.
    from = 0;
    result = getFrom(url.value(), syncAuth, 0, reader, answered, &refusedRange);
  }

  if (std::optional<MirrorAttempt> none = unanswered(result)) return *none;
  long status = result.head.status;
  if (status != 200 && !(status == 206 && from > 0)) {
    return refusal("Сервер обновлений ответил " + std::to_string(status), status >= 500);
  }
  return answeredWith(result);
}

MirrorAttempt syncRequestFrom(const std::string& base, const std::string& path,
                              const BodyReader& reader, const AnswerWatcher& answered) {
  return syncRequestFrom(
      base, path, reader, [&](int64_t) { return !answered || answered(); }, 0);
}

namespace {

// The rotation of syncRequest: `attempt` against each mirror from the one that answered last;
// `goOnAfterBreak` also moves on after a body that broke off.
MirrorResult rotate(const std::function<MirrorAttempt(const std::string& base)>& attempt,
                    bool goOnAfterBreak) {
  const std::vector<std::string> mirrors = mirrorList(settings().syncBases);
  const int32_t count = static_cast<int32_t>(mirrors.size());
  const int32_t start = ((lastGoodMirror.load() % count) + count) % count;
  MirrorResult last;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = (start + i) % count;
    MirrorAttempt tried = attempt(mirrors[index]);
    if (tried.answered) {
      lastGoodMirror.store(index);
      if (!goOnAfterBreak || tried.result.bodyError.ok()) return tried.result;
      last = tried.result;
      continue;
    }
    if (!tried.retry) return tried.result;
    last = tried.result;
  }
  return last;
}

// One GET of exactly the bytes `range` of `path` (of `size` bytes) against `base`: only a 206
// for those very bytes is read and sets `*served`; any other answer of the mirror (a 200 that
// would bring the whole object, a 206 for other bytes, a 416) is an answer without them.
MirrorAttempt rangeFrom(const std::string& base, const std::string& path, ByteRange range,
                        int64_t size, const BodyReader& reader, bool* served) {
  const std::string& syncAuth = settings().syncAuth;
  if (!acceptableBase(base) || (!syncAuth.empty() && syncAuth.find(':') == std::string::npos)) {
    return refusal(kNotConfigured, false);
  }
  Result<std::string> url = requestUrl(joined(base, path));
  if (!url.ok()) return refusal(url.error().text(), false);
  GetRequest request{url.value(), mirrorRequestLimit(), credentials(syncAuth)};
  request.rangeFrom = range.first;
  request.rangeTo = range.last;
  bool exact = false;
  GetResult result = sharedTransport().get(
      request,
      [&](const ReplyHead& head) {
        exact = head.status == 206 && head.range && head.range->first == range.first &&
                head.range->last == range.last && head.range->total == size;
        return exact;
      },
      reader);
  if (std::optional<MirrorAttempt> none = unanswered(result)) return *none;
  const long status = result.head.status;
  if (status >= 500) return refusal("Сервер обновлений ответил " + std::to_string(status), true);
  *served = exact;
  return answeredWith(result);
}

}  // namespace

MirrorResult syncRequest(const std::string& path, const BodyReader& reader,
                         const AnswerWatcher& answered) {
  return rotate(
      [&](const std::string& base) { return syncRequestFrom(base, path, reader, answered); },
      false);
}

MirrorResult syncRequestResuming(const std::string& path, const BodyReader& reader,
                                 const ResumableBody& body) {
  return rotate(
      [&](const std::string& base) {
        return syncRequestFrom(base, path, reader, body.answered, body.held ? body.held() : 0);
      },
      true);
}

RangeResult syncRangeRequest(const std::string& path, ByteRange range, int64_t size,
                             const BodyReader& reader) {
  RangeResult out;
  out.result = rotate(
      [&](const std::string& base) {
        return rangeFrom(base, path, range, size, reader, &out.served);
      },
      false);
  return out;
}

}  // namespace talmor
