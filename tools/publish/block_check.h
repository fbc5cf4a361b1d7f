#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/block_signature.h"

namespace talmor::publish {

/// The side file of one object as a mirror serves it, checked against the object: fetched when
/// made (a mirror without one, a 404, is no fault: launchers then fetch the object whole), then
/// compared block by block with the object's bytes as the object check streams them by.
class BlockFileCheck {
 public:
  BlockFileCheck(const std::string& base, const std::string& digest, int64_t size);
  /// The object's next bytes, in order.
  void feed(const char* data, size_t size);
  /// After the object's last byte (and only if it came whole and right): why launchers could
  /// not use the side file, or "" when it is sound or absent.
  std::string fault();
  /// The side file's URL below the mirror base.
  static std::string path(const std::string& digest);

 private:
  void compareBlock();
  std::string fault_;
  std::unique_ptr<SignatureReader> reader_;  // null without a usable side file
  std::vector<unsigned char> block_;
  uint64_t next_ = 0;  // the next block to compare
};

}  // namespace talmor::publish
