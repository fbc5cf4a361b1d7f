#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/spool_file.h"

namespace talmor {

/// How the records of a spool file are laid out, as the table that writes them knows it: each
/// begins with a head of `headSize` bytes that tells the whole record's size, and holds its key
/// within its bytes.
struct SpoolRecordLayout {
  size_t headSize;
  size_t (*recordSize)(const char* head);
  std::string_view (*key)(const char* record);
};

/// Reads the records of a stretch of a spool file front to back, a block at a time.
class SpoolRecordReader {
 public:
  SpoolRecordReader(const SpoolFile& file, uint64_t begin, uint64_t end, size_t block,
                    const SpoolRecordLayout& layout)
      : cursor_(file, begin, end, block), layout_(layout) {}

  /// Moves on to the next record; false at the end of the stretch, or at a record that cannot
  /// be read back.
  bool next();
  /// Whether the reader stopped at the end of the stretch, not at a record it could not read.
  bool complete() const { return cursor_.atEnd(); }

  /// Where the current record starts in the spool.
  uint64_t offset() const { return offset_; }
  /// The current record's bytes and its key: valid until the next call of next().
  std::string_view bytes() const { return record_; }
  std::string_view key() const { return key_; }

 private:
  SpoolCursor cursor_;
  SpoolRecordLayout layout_;
  uint64_t offset_ = 0;
  std::string record_;
  std::string_view key_;
};

}  // namespace talmor
