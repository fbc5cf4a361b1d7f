/*
 * Fetches an object's block list in the constructor, then checks it against the object's bytes as
 * feed() passes them on. Bytes gather in block_ until a block is full and compareBlock() judges
 * it; fault() handles the remainder and must therefore come last.
 */
#include "block_check.h"

#include "block_files.h"
#include "core/digest.h"
#include "sync/mirror_request.h"

namespace talmor::publish {

std::string BlockFileCheck::path(const std::string& digest) { return "o/" + blockFileName(digest); }

BlockFileCheck::BlockFileCheck(const std::string& base, const std::string& digest, int64_t size) {
  Sha256Digest parsed;
  if (!parseDigest(digest, &parsed)) return;
  auto reader = std::make_unique<SignatureReader>(size, parsed);
  MirrorAttempt attempt = syncRequestFrom(
      base, path(digest), [&](const char* data, size_t n) { return reader->feed(data, n); });
  if (attempt.result.requestError.failed()) {
    const std::string text = attempt.result.requestError.text();
    // A 404 leaves both fault_ and reader_ empty, so feed() does nothing and fault() returns "".
    if (text != "Сервер обновлений ответил 404") fault_ = text;
    return;
  }
  if (attempt.result.bodyError.failed()) {
    fault_ = attempt.result.bodyError.text();
    return;
  }
  if (!reader->finish()) {
    fault_ =
        "список блоков повреждён или описывает другой объект; лаунчеры загрузят объект целиком";
    return;
  }
  block_.reserve(reader->head().blockSize);
  // Set only after the list has passed finish(), so a non-null reader_ means there are blocks to
  // compare.
  reader_ = std::move(reader);
}

void BlockFileCheck::compareBlock() {
  const std::vector<BlockSum>& blocks = reader_->blocks();
  if (next_ < blocks.size() &&
      blocks[next_].weak == RollingHash::of(block_.data(), block_.size()) &&
      blocks[next_].strong == strongSum(block_.data(), block_.size())) {
    ++next_;
    block_.clear();
    return;
  }
  fault_ = "список блоков не совпадает с объектом (блок " + std::to_string(next_) +
           "); лаунчеры загрузят объект целиком";
  // Dropping the reader ends all further comparing, so the first mismatch is the one reported.
  reader_.reset();
}

void BlockFileCheck::feed(const char* data, size_t size) {
  while (reader_ && size > 0) {
    const size_t take = std::min<size_t>(size, reader_->head().blockSize - block_.size());
    block_.insert(block_.end(), data, data + take);
    data += take;
    size -= take;
    if (block_.size() == reader_->head().blockSize) compareBlock();
  }
}

std::string BlockFileCheck::fault() {
  // An object's last block may be short: feed() compares only full ones, so the rest is compared
  // here.
  if (reader_ && !block_.empty()) compareBlock();
  return fault_;
}

}  // namespace talmor::publish
