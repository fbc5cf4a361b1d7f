#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmor {

/// Takes the next piece of a download; a failure stops the download and is handed up as it is.
using ByteSink = std::function<Error(std::string_view bytes)>;

/// Downloads the file `name` of the signed release channel (releaseBase, one trailing "/"
/// removed, then "/" and `name`) into `sink`, accepting at most `limit` bytes, on
/// sharedTransport (system trust plus testCaPem, the proxy of the environment, sockets closed
/// on exec, no redirects, no headers, cookies or credentials of ours), uncompressed, with 30
/// minutes for the whole exchange and the transport's silence limit.
///
/// Success means status 200 and the whole body, at most `limit` bytes, went into `sink`.
/// Failures: "Канал обновлений ещё не подключён" for a releaseBase that is not a plain
/// absolute HTTPS URL (nothing is sent then); the HTTP client's own text for a transport
/// failure; "Обновление недоступно" for any status other than 200 or a declared length above
/// `limit`; "Файл слишком велик" when more than `limit` bytes arrive; the sink's own failure.
/// What reached the sink before a failure stays there for the caller to discard.
Error fetch(const std::string& name, const ByteSink& sink, int64_t limit);

/// Told where the body about to reach the sink starts in the file: `from`, or 0 for the whole
/// file (the caller lets go of what it held). A failure stops the download.
using BodyStart = std::function<Error(int64_t start)>;

/// fetch for a caller that holds the file's first `from` bytes already: the server is asked
/// for the rest (Range), a 206 whose Content-Range starts there and ends at the file's end
/// goes on from there, a 200 is the whole file, and a 206 for another range or a 416 asks
/// again for the whole file. `limit` holds for the whole file.
Error fetchFrom(const std::string& name, int64_t from, const BodyStart& startsAt,
                const ByteSink& sink, int64_t limit);

}  // namespace talmor
