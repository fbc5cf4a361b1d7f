/*
 * Passes JSON that arrives in chunks to a piece reader and keeps the unread bytes between chunks.
 * Once the state leaves Reading, feed() and finish() change nothing more, and takeUnread() hands
 * over the rest.
 */
#include "core/canonical_stream.h"

#include <utility>

namespace talmor {

CanonicalStream::State CanonicalStream::feed(const char* data, size_t size,
                                             CanonicalPieces& pieces) {
  if (state_ != State::Reading) return state_;
  pending_.append(data, size);
  return readPieces(pieces, false);
}

CanonicalStream::State CanonicalStream::finish(CanonicalPieces& pieces) {
  if (state_ != State::Reading) return state_;
  return readPieces(pieces, true);
}

CanonicalStream::State CanonicalStream::readPieces(CanonicalPieces& pieces, bool last) {
  for (;;) {
    CanonicalJson json(pending_.data() + readPos_, pending_.data() + pending_.size());
    const CanonicalJson::Step step = pieces.next(json);
    if (step == CanonicalJson::Step::Done) {
      // The position moves only past a finished piece, so a piece cut off by a chunk's end is read
      // again from its start.
      readPos_ = static_cast<size_t>(json.at() - pending_.data());
      if (pieces.complete()) return state_ = State::Complete;
      continue;
    }
    // Waiting ends at the last input, or once more than longestPiece_ unread bytes still hold no
    // finished piece, which bounds the buffer.
    if (step == CanonicalJson::Step::More && !last &&
        pending_.size() - readPos_ <= longestPiece_) {
      // Keep the unread rest only.
      pending_.erase(0, readPos_);
      readPos_ = 0;
      return state_;
    }
    return state_ = State::Departed;
  }
}

std::string CanonicalStream::takeUnread() {
  pending_.erase(0, readPos_);
  readPos_ = 0;
  return std::exchange(pending_, std::string());
}

}  // namespace talmor
