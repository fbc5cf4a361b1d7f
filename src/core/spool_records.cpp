#include "core/spool_records.h"

namespace talmor {

bool SpoolRecordReader::next() {
  offset_ = cursor_.position();
  const char* head = cursor_.take(layout_.headSize);
  if (head == nullptr) return false;
  const size_t size = layout_.recordSize(head);
  // The rest of the record may come in a block read after the head's: the record is kept whole
  // in a buffer of its own.
  record_.assign(head, layout_.headSize);
  const char* rest = cursor_.take(size - layout_.headSize);
  if (rest == nullptr) return false;
  record_.append(rest, size - layout_.headSize);
  key_ = layout_.key(record_.data());
  return true;
}

}  // namespace talmor
