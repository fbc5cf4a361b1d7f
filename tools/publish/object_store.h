#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor::publish {

/// What one streaming read of a file found.
struct FileContent {
  std::string digest;  // digest text
  int64_t size = 0;
  Error error;  // the system's error when the file could not be read to its end
};

/// Streams the file at `path` through SHA-256.
FileContent hashFile(const std::string& path);

/// The objects folder of a mirror tree: every content once, as "o/<digest>".
class ObjectStore {
 public:
  explicit ObjectStore(std::string objectsFolder) : folder_(std::move(objectsFolder)) {}

  /// Makes sure the object `digest` holds the bytes of `source`, which were read as `content`
  /// a moment ago. An object already present with exactly those bytes is left alone; anything
  /// else is replaced by a copy written beside it and renamed into place. `written` says
  /// whether a copy was made. Fails with the system's error, or when `source` changed since.
  Error store(const std::string& source, const FileContent& content, bool* written);

  /// Flushes the objects folder once, so that the names of the objects stored since reach the
  /// disk before a manifest that lists them; each object's data is flushed as it is stored.
  Error flush();

 private:
  bool holds(const std::string& objectPath, const FileContent& content) const;
  std::string folder_;
  bool unflushed_ = false;
};

}  // namespace talmor::publish
