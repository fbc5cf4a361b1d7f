#include "release/release_fetch.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "core/settings.h"
#include "sync/failure_cause.h"
#include "sync/system_trust.h"
#include "sync/transport_setup.h"

namespace talmor {
namespace {

constexpr long kExchangeLimitMs = 30L * 60 * 1000;
const char kNotConnected[] = "Канал обновлений ещё не подключён";
const char kUnavailable[] = "Обновление недоступно";
const char kTooLarge[] = "Файл слишком велик";

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void initialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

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

struct Transfer {
  CURL* curl;
  const ByteSink& sink;
  int64_t limit;
  int64_t received = 0;
  bool answerChecked = false;
  Error stop;  // why the body was cut off by us rather than by the transport
};

// Status and declared length are known once the first body bytes arrive, or, for an empty
// body, once the exchange is over.
// The refusal carries the status or the declared length behind it.
Error answerRefusal(CURL* curl, int64_t limit) {
  long status = 0;
  curl_off_t declared = -1;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (status != 200) return Error(kUnavailable).withCause("сервер ответил " + std::to_string(status));
  if (declared > limit) {
    return Error(kUnavailable).withCause("объявлено " + std::to_string(declared) +
                                         " байт, больше " + std::to_string(limit));
  }
  return Error::none();
}

size_t receiveBody(char* data, size_t size, size_t count, void* context) {
  Transfer& transfer = *static_cast<Transfer*>(context);
  size_t length = size * count;
  if (!transfer.answerChecked) {
    transfer.answerChecked = true;
    Error refused = answerRefusal(transfer.curl, transfer.limit);
    if (refused.failed()) {
      transfer.stop = refused;
      return 0;
    }
  }
  if (static_cast<uint64_t>(transfer.received) + length > static_cast<uint64_t>(transfer.limit)) {
    transfer.stop = Error(kTooLarge);
    return 0;
  }
  Error written = transfer.sink(std::string_view(data, length));
  if (written.failed()) {
    transfer.stop = written;
    return 0;
  }
  transfer.received += static_cast<int64_t>(length);
  return length;
}

}  // namespace

Error fetch(const std::string& name, const ByteSink& sink, int64_t limit) {
  const Settings& active = settings();
  if (!plainHttpsBase(active.releaseBase)) return Error(kNotConnected);
  initialiseCurlOnce();
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
  const std::string url = fileUrl(active.releaseBase, name);
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer transfer{curl.get(), sink, limit, 0, false, Error::none()};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receiveBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  useEnvironmentProxy(handle);
  openSocketsCloseOnExec(handle);
  useSystemTrust(handle);

  CURLcode result = curl_easy_perform(handle);
  if (transfer.stop.failed()) return transfer.stop;
  if (result != CURLE_OK) {
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    return Error(text).withCause(failureCause(handle, result, text));
  }
  if (!transfer.answerChecked) return answerRefusal(handle, limit);
  return Error::none();
}

}  // namespace talmor
