#include "sync/mirror_request.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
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

MirrorAttempt refusal(std::string text, bool retry) {
  MirrorAttempt attempt;
  attempt.result.requestError = Error(std::move(text));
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

// One GET against one mirror; with a range, only a 206 for exactly those bytes of a resource of
// `size` bytes counts as the answer (`*served`), a 200 being a mirror that ignores ranges.
MirrorAttempt attemptFrom(const std::string& base, const std::string& path,
                          const std::optional<ByteRange>& range, int64_t size,
                          const BodyReader& reader, const AnswerWatcher& answered, bool* served) {
  const std::string& syncAuth = settings().syncAuth;
  if (!acceptableBase(base) || (!syncAuth.empty() && syncAuth.find(':') == std::string::npos)) {
    return refusal(kNotConfigured, false);
  }
  Result<std::string> url = requestUrl(joined(base, path));
  if (!url.ok()) return refusal(url.error().text(), false);

  const long wanted = range ? 206 : 200;
  auto asked = [&](const ReplyHead& head) {
    if (!range) return true;
    return head.contentRange && head.contentRange->first == range->first &&
           head.contentRange->last == range->last && head.contentRange->total == size;
  };
  GetRequest request{url.value(), mirrorRequestLimit(), credentials(syncAuth), range};
  bool matched = false;
  GetResult result = sharedTransport().get(
      request,
      [&](const ReplyHead& head) {
        // A mirror that ignores the range would send the whole object: none of it is read.
        if (head.status != wanted) return !range.has_value();
        matched = asked(head);
        return matched && (!answered || answered());
      },
      reader);

  switch (result.outcome) {
    case GetResult::Outcome::NotSent:
      return refusal(result.error, false);
    case GetResult::Outcome::NoResponse:
      return refusal(kUnreachable, true);
    case GetResult::Outcome::Replied:
    case GetResult::Outcome::BodyFailed:
      break;
  }
  long status = result.head.status;
  if (range && (status == 200 || (status == 206 && !matched))) {
    MirrorAttempt attempt;
    attempt.answered = true;
    return attempt;
  }
  if (status != wanted) {
    return refusal("Сервер обновлений ответил " + std::to_string(status), status >= 500);
  }
  if (served != nullptr) *served = true;
  MirrorAttempt attempt;
  attempt.answered = true;
  if (result.outcome == GetResult::Outcome::BodyFailed) {
    attempt.result.bodyError = Error(result.error);
  }
  return attempt;
}

}  // namespace

MirrorAttempt syncRequestFrom(const std::string& base, const std::string& path,
                              const BodyReader& reader, const AnswerWatcher& answered) {
  return attemptFrom(base, path, std::nullopt, 0, reader, answered, nullptr);
}

namespace {

MirrorResult requestFromMirrors(const std::string& path, const std::optional<ByteRange>& range,
                                int64_t size, const BodyReader& reader,
                                const AnswerWatcher& answered, bool* served) {
  const std::vector<std::string> mirrors = mirrorList(settings().syncBases);
  const int32_t count = static_cast<int32_t>(mirrors.size());
  const int32_t start = ((lastGoodMirror.load() % count) + count) % count;
  MirrorResult last;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = (start + i) % count;
    MirrorAttempt attempt = attemptFrom(mirrors[index], path, range, size, reader, answered, served);
    if (attempt.answered) {
      lastGoodMirror.store(index);
      return attempt.result;
    }
    if (!attempt.retry) return attempt.result;
    last = attempt.result;
  }
  return last;
}

}  // namespace

MirrorResult syncRequest(const std::string& path, const BodyReader& reader,
                         const AnswerWatcher& answered) {
  return requestFromMirrors(path, std::nullopt, 0, reader, answered, nullptr);
}

RangeResult syncRangeRequest(const std::string& path, ByteRange range, int64_t size,
                             const BodyReader& reader) {
  RangeResult out;
  out.result = requestFromMirrors(path, range, size, reader, {}, &out.served);
  return out;
}

}  // namespace talmor
