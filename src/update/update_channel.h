#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/transport.h"

namespace talmor {

/// The update bases, each ending in "/updates/", derived afresh from the build settings: one
/// for each mirror base of syncBases that ends in "/client/", in their order; none at all when
/// the mirrors need credentials (syncAuth set).
std::vector<std::string> updateBases();

/// GETs base + `name` from the update bases in order, always from the first, on
/// sharedTransport with no credentials, no headers of ours and no redirects followed, each
/// request limited to `limit` as a whole (the body included). The first base that answers 200
/// gets its head to `watcher` and, unless the watcher declines, its body to `reader`; the later
/// bases are not asked. Either callback may stop the transfer and keep its own reason; the
/// request then counts as done.
///
/// No error once a 200 body was read to its end or stopped by a callback; the transport's text
/// when that body broke off; otherwise the error for the last base tried: "Сервер обновлений
/// недоступен" (no reply) or "Сервер обновлений ответил <status>", or "Канал обновлений
/// лаунчера не настроен" without bases.
///
/// With `from` above 0 each base is asked for the body from that byte on: a 206 whose
/// Content-Range starts there and runs to the file's end counts like a 200 (the watcher tells
/// them apart by the status), and a 206 for another range or a 416 asks the same base for the
/// whole file.
Error updateGet(const std::string& name, std::chrono::milliseconds limit,
                const ReplyWatcher& watcher, const BodyReader& reader, int64_t from = 0);

}  // namespace talmor
