#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "net/transport.h"

namespace talmor {

/// The list index of the mirror that most recently answered 200; 0 at start, never stored.
/// Read once at the start of every syncRequest and written once on success, atomically.
extern std::atomic<int32_t> lastGoodMirror;

/// The time limit of every mirror request, body included: one hour. It is read at the start of
/// each attempt; tests shorten it with ScopedMirrorRequestLimit.
std::chrono::milliseconds mirrorRequestLimit();

/// Replaces the mirror request limit for the lifetime of this object. Set it before the
/// requests it is meant for start.
class ScopedMirrorRequestLimit {
 public:
  explicit ScopedMirrorRequestLimit(std::chrono::milliseconds limit);
  ~ScopedMirrorRequestLimit();
  ScopedMirrorRequestLimit(const ScopedMirrorRequestLimit&) = delete;
  ScopedMirrorRequestLimit& operator=(const ScopedMirrorRequestLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

/// Called once when a mirror has answered 200, before the first body byte is handed to the
/// reader. Returning false leaves the body unread; the caller keeps its own reason.
using AnswerWatcher = std::function<bool()>;

/// A reader that can go on with a body where an earlier attempt, or an earlier pass, stopped.
struct ResumableBody {
  /// Before each attempt: how many bytes of the object the reader already holds. More than 0
  /// asks the mirror for the rest only.
  std::function<int64_t()> held;
  /// Once a mirror answered: the body starts at `start`, which is held() for a partial reply
  /// that goes on exactly there and 0 for the whole object (the reader lets go of what it
  /// held). False leaves the body unread.
  std::function<bool(int64_t start)> answered;
};

/// How a mirror request ended. The reader only ever sees the body of a 200 reply.
struct MirrorResult {
  /// No mirror answered 200 (or the request could not be made): the sentence for the user.
  /// The reader and the answer watcher were not called.
  Error requestError;
  /// A mirror answered 200 but its body broke off while being read (cut short, the one-hour
  /// limit): the transport's own text. The caller hands it on unchanged or wraps it.
  Error bodyError;

  bool ok() const { return requestError.ok() && bodyError.ok(); }
};

/// One attempt against one mirror.
struct MirrorAttempt {
  MirrorResult result;
  bool retry = false;     // requestError only: trying the next mirror makes sense
  bool answered = false;  // the mirror answered 200 (the body may still have failed)
};

/// One GET of `path` (relative, no leading "/") against the mirror `base`, with the basic
/// authentication of the `syncAuth` setting and a one-hour limit for the whole request, body
/// included. requestError texts:
/// - "Канал обновлений не настроен" (no retry): `base` is not an https URL with a host and
///   without user information, or `syncAuth` is set without ":";
/// - libcurl's text unchanged (no retry): no request can be built from the joined URL;
/// - "Сервер обновлений недоступен" (retry): no reply arrived, also when the mirror sent
///   nothing for silenceLimit() before its head; its cause() says why;
/// - "Сервер обновлений ответил %d" (retry for 500 and above): any status but 200.
/// A 200 streams the body to `reader` on the calling task; the reader may stop early, which
/// is no failure. With `from` above 0 the mirror is asked for the body from that byte on: a
/// 206 whose Content-Range starts there and runs to the end of the object is read like a 200,
/// and a 200 is the whole object (`answered` learns where the body starts); a 206 for another
/// range, or a 416, asks the same mirror for the whole object, and its answer counts.
MirrorAttempt syncRequestFrom(const std::string& base, const std::string& path,
                              const BodyReader& reader, const AnswerWatcher& answered = {});
MirrorAttempt syncRequestFrom(const std::string& base, const std::string& path,
                              const BodyReader& reader,
                              const std::function<bool(int64_t start)>& answered, int64_t from);

/// GET of `path` from the mirrors of `syncBases`, starting with lastGoodMirror and moving on
/// after an error with retry; the first error without retry ends the request. When every
/// mirror failed, the last one's error is the result. Safe to call from several tasks at once.
/// A body that breaks off ends the request with its error.
MirrorResult syncRequest(const std::string& path, const BodyReader& reader,
                         const AnswerWatcher& answered = {});

/// syncRequest for a reader that holds part of the body already: each mirror is asked for what
/// the reader lacks (see syncRequestFrom's `from`), and a body that breaks off goes on at the
/// next mirror of the rotation (each mirror is asked once); the last body's error is the
/// result when none finished.
MirrorResult syncRequestResuming(const std::string& path, const BodyReader& reader,
                                 const ResumableBody& body);

/// The bytes [first, last] of an object, both ends included.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
};

/// How a range request ended: the mirror result, and whether the bytes came as asked for.
struct RangeResult {
  MirrorResult result;
  /// A mirror answered 206 with exactly the range asked for, of a resource of the size given,
  /// and its body went to the reader. False with no requestError when the mirror answered but
  /// not so: it ignores ranges (a 200, whose body is not read) or describes other bytes.
  bool served = false;
};

/// GET of the bytes `range` of `path`, of `size` bytes in all, from the mirrors as syncRequest
/// asks them. The reader sees only the body of a 206 whose Content-Range is exactly the range
/// and size asked for.
RangeResult syncRangeRequest(const std::string& path, ByteRange range, int64_t size,
                             const BodyReader& reader);

}  // namespace talmor
