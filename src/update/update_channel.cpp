#include "update/update_channel.h"

#include <string_view>

#include "core/settings.h"

namespace talmor {
namespace {

constexpr std::string_view kMirrorSuffix = "/client/";
constexpr std::string_view kClientFolder = "client/";
constexpr std::string_view kUpdatesFolder = "updates/";
constexpr char kNotConfigured[] = "Канал обновлений лаунчера не настроен";
constexpr char kUnreachable[] = "Сервер обновлений недоступен";

Error refusal(long status) { return Error("Сервер обновлений ответил " + std::to_string(status)); }

}  // namespace

std::vector<std::string> updateBases() {
  std::vector<std::string> bases;
  const Settings& active = settings();
  // A launcher whose mirrors need credentials never updates itself.
  if (!active.syncAuth.empty() || active.syncBases.empty()) return bases;
  std::string_view rest = active.syncBases;
  for (;;) {
    const size_t bar = rest.find('|');
    const std::string_view item = rest.substr(0, bar);
    if (item.ends_with(kMirrorSuffix)) {
      bases.push_back(std::string(item.substr(0, item.size() - kClientFolder.size())) +
                      std::string(kUpdatesFolder));
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return bases;
}

Error updateGet(const std::string& name, std::chrono::milliseconds limit,
                const ReplyWatcher& watcher, const BodyReader& reader, int64_t from) {
  const std::vector<std::string> bases = updateBases();
  if (bases.empty()) return Error(kNotConfigured);
  bool refusedRange = false;
  // Only a 200 reply, or the 206 asked for, reaches the caller; any other status is a refusal
  // of this base.
  const ReplyWatcher onlyAccepted = [&](const ReplyHead& head) {
    if (from > 0 && (head.status == 416 || head.status == 206)) {
      refusedRange = head.status == 416 || !head.range || head.range->first != from ||
                     head.range->last + 1 != head.range->total;
      if (refusedRange) return false;
    } else if (head.status != 200) {
      return false;
    }
    return !watcher || watcher(head);
  };
  Error last;
  for (const std::string& base : bases) {
    GetRequest request{base + name, limit, std::nullopt};
    if (from > 0) request.rangeFrom = from;
    refusedRange = false;
    GetResult result = sharedTransport().get(request, onlyAccepted, reader);
    if (refusedRange) {
      // A base that does not serve ranges, or not this one: the whole file, from it.
      request.rangeFrom.reset();
      result = sharedTransport().get(request, onlyAccepted, reader);
    }
    const bool accepted = result.head.status == 200 || result.head.status == 206;
    switch (result.outcome) {
      case GetResult::Outcome::NotSent:
      case GetResult::Outcome::NoResponse:
        // The transport's own text is of no use to the user; an operator's tool shows it.
        last = Error(kUnreachable).withCause(result.cause.empty() ? result.error : result.cause);
        continue;
      case GetResult::Outcome::BodyFailed:
        if (accepted) return Error(result.error);
        last = refusal(result.head.status);
        continue;
      case GetResult::Outcome::Replied:
        if (accepted) return Error::none();
        last = refusal(result.head.status);
        continue;
    }
  }
  return last;
}

}  // namespace talmor
