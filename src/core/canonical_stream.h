#pragma once

#include <cstddef>
#include <string>

#include "core/json_canonical.h"

namespace talmor {

/// The pieces of one JSON value in the form CanonicalJson reads, as a reader of a format of
/// our own takes them: an opening, an entry, a closing, whatever that format calls a piece.
class CanonicalPieces {
 public:
  /// Takes the next piece from `json`: Done once it is taken whole (and handed out), More when
  /// the bytes at hand end within it, Other when the text departs from the form there. Only a
  /// Done may change what the reader holds.
  virtual CanonicalJson::Step next(CanonicalJson& json) = 0;
  /// Whether the pieces taken so far make up the whole value.
  virtual bool complete() const = 0;

 protected:
  ~CanonicalPieces() = default;
};

/// Reads one value's pieces as its text arrives a block at a time, so that the text never
/// stands in memory whole: only the bytes of the piece not yet complete are kept.
///
/// The stream departs from the form (Departed) at a piece that is Other, at one that does not
/// end within `longestPiece` bytes, and at one cut short by the end of the text; the pieces
/// taken before stay taken, and the bytes from the first one not taken are handed on to
/// whichever reader takes every form.
class CanonicalStream {
 public:
  enum class State { Reading, Complete, Departed };

  explicit CanonicalStream(size_t longestPiece) : longestPiece_(longestPiece) {}

  /// The next bytes of the text: takes every piece they complete. Once the value is complete
  /// or the stream has departed, bytes are no longer taken.
  State feed(const char* data, size_t size, CanonicalPieces& pieces);
  /// After the last bytes: a piece still open departs.
  State finish(CanonicalPieces& pieces);
  State state() const { return state_; }

  /// The bytes not taken as pieces, which the stream then no longer holds: once Departed,
  /// those fed from the first byte not taken up to the departure; once Complete, those of the
  /// last bytes fed that follow the value.
  std::string takeUnread();

 private:
  State readPieces(CanonicalPieces& pieces, bool last);

  size_t longestPiece_;
  State state_ = State::Reading;
  std::string pending_;  // bytes not yet taken as pieces, from readPos_ on
  size_t readPos_ = 0;
};

}  // namespace talmor
