#include "release/release_fetch.h"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/settings.h"
#include "net/transport.h"

namespace talmor {
namespace {

constexpr std::chrono::milliseconds kExchangeLimit = std::chrono::minutes(30);
const char kNotConnected[] = "Канал обновлений ещё не подключён";
const char kUnavailable[] = "Обновление недоступно";
const char kTooLarge[] = "Файл слишком велик";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool hasPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  CURLUcode code = curl_url_get(url, part, &value, 0);
  curl_free(value);
  return code == CURLUE_OK;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::string lowercaseAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The base must be a plain absolute HTTPS folder URL. Besides what the URL parser reports, a
// bare "?" or "#" is refused: an empty query or fragment would swallow the file name that is
// appended to the base. The parser also reads "https:///host" as "https://host"; such a base
// has no host of its own and is refused too.
bool plainHttpsBase(const std::string& base) {
  if (base.find_first_of("?#") != std::string::npos) return false;
  size_t authority = base.find("://");
  if (authority == std::string::npos || base.compare(authority + 3, 1, "/") == 0) return false;
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
  return scheme && lowercaseAscii(*scheme) == "https" && host && !host->empty() &&
         !hasPart(url.get(), CURLUPART_USER) && !hasPart(url.get(), CURLUPART_PASSWORD) &&
         !hasPart(url.get(), CURLUPART_OPTIONS) && !hasPart(url.get(), CURLUPART_QUERY) &&
         !hasPart(url.get(), CURLUPART_FRAGMENT);
}

std::string fileUrl(std::string base, const std::string& name) {
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

// One GET from `from` on; `refusedRange` is set for a 206 of another range, or a 416.
Error fetchOnce(const std::string& url, int64_t from, const BodyStart& startsAt,
                const ByteSink& sink, int64_t limit, bool* refusedRange) {
  GetRequest request{url, kExchangeLimit, std::nullopt};
  request.acceptCompressed = false;  // the declared length is then the body's own
  if (from > 0) request.rangeFrom = from;
  int64_t received = 0;
  Error stop;  // why the body was cut off by us rather than by the transport
  const GetResult result = sharedTransport().get(
      request,
      [&](const ReplyHead& head) {
        int64_t start = 0;
        if (from > 0 && (head.status == 206 || head.status == 416)) {
          if (head.status == 416 || !head.range || head.range->first != from ||
              head.range->last + 1 != head.range->total) {
            *refusedRange = true;
            return false;
          }
          start = from;
        } else if (head.status != 200) {
          stop = Error(kUnavailable).withCause("сервер ответил " + std::to_string(head.status));
          return false;
        }
        if (head.declaredLength && start + *head.declaredLength > limit) {
          stop = Error(kUnavailable).withCause("объявлено " +
                                               std::to_string(start + *head.declaredLength) +
                                               " байт, больше " + std::to_string(limit));
          return false;
        }
        received = start;
        if (startsAt) stop = startsAt(start);
        return stop.ok();
      },
      [&](const char* data, size_t size) {
        if (static_cast<uint64_t>(received) + size > static_cast<uint64_t>(limit)) {
          stop = Error(kTooLarge);
          return false;
        }
        stop = sink(std::string_view(data, size));
        received += static_cast<int64_t>(size);
        return stop.ok();
      });
  if (*refusedRange) return Error::none();
  if (stop.failed()) return stop;
  if (result.outcome != GetResult::Outcome::Replied) {
    return Error(result.error).withCause(result.cause);
  }
  if (result.head.status != 200 && result.head.status != 206) {
    return Error(kUnavailable).withCause("сервер ответил " + std::to_string(result.head.status));
  }
  return Error::none();
}

}  // namespace

Error fetch(const std::string& name, const ByteSink& sink, int64_t limit) {
  return fetchFrom(name, 0, {}, sink, limit);
}

Error fetchFrom(const std::string& name, int64_t from, const BodyStart& startsAt,
                const ByteSink& sink, int64_t limit) {
  const Settings& active = settings();
  if (!plainHttpsBase(active.releaseBase)) return Error(kNotConnected);
  const std::string url = fileUrl(active.releaseBase, name);
  bool refusedRange = false;
  Error fetched = fetchOnce(url, from, startsAt, sink, limit, &refusedRange);
  if (!refusedRange) return fetched;
  // A server that does not serve ranges, or not this one: the whole file.
  return fetchOnce(url, 0, startsAt, sink, limit, &refusedRange);
}

}  // namespace talmor
