#pragma once

#include <cstddef>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"

namespace talmor {

/// The most of a manifest a launcher reads, and the largest file size a manifest may list.
inline constexpr size_t kManifestReadLimit = 33554432;    // 32 MiB
inline constexpr int64_t kLargestManifestFile = 8589934592;  // 8 GiB

/// One file of the mirrors' manifest.
struct manifestFile {
  std::string Path;   // relative to the client folder, "/"-separated, safe
  int64_t Size = 0;   // 0 to 8 GiB
  std::string Hash;   // digest text
  bool Keep = false;  // an existing file is never compared or replaced
  bool Exec = false;  // a downloaded copy gets mode 0700
};

/// Every entry of a manifest in manifest order, packed: a manifest lists hundreds of thousands
/// of files, so an entry costs its path's bytes and 48 more (the digest as its 32 bytes), and
/// growing the list never copies what it holds.
class ManifestFiles {
 public:
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  std::string_view path(size_t i) const {
    const Record& r = records_[i];
    return {chunks_[r.chunk].get() + r.offset, r.length};
  }
  int64_t fileSize(size_t i) const { return records_[i].size; }
  const Sha256Digest& hash(size_t i) const { return records_[i].hash; }
  bool keep(size_t i) const { return records_[i].flags & kKeep; }
  bool exec(size_t i) const { return records_[i].flags & kExec; }
  /// False for an entry whose digest was no digest text or whose path is far too long to be
  /// safe: such an entry holds neither.
  bool representable(size_t i) const { return !(records_[i].flags & kUnrepresentable); }

  /// The entry as a record of its own.
  manifestFile operator[](size_t i) const;
  manifestFile at(size_t i) const;

  void add(std::string_view path, int64_t size, const Sha256Digest& hash, bool keep, bool exec);
  /// An entry with a digest text that is none, or a path of more than 255 bytes: kept in its
  /// place, so that the list stays in manifest order, but it fails validation.
  void addUnrepresentable(int64_t size);

  class iterator {
   public:
    iterator(const ManifestFiles* files, size_t i) : files_(files), i_(i) {}
    manifestFile operator*() const { return (*files_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return i_ != other.i_; }

   private:
    const ManifestFiles* files_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  static constexpr uint8_t kKeep = 1;
  static constexpr uint8_t kExec = 2;
  static constexpr uint8_t kUnrepresentable = 4;
  static constexpr size_t kChunk = 65536;

  struct Record {
    uint32_t chunk;
    uint16_t offset;
    uint8_t length;
    uint8_t flags;
    int64_t size;
    Sha256Digest hash;
  };
  std::deque<Record> records_;
  // Paths, packed into chunks that never move.
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunkUsed_ = kChunk;
};

struct manifest {
  int64_t Version = 0;
  ManifestFiles Files;
};

/// Decodes a manifest body block by block as it arrives, so that the body never stands in
/// memory whole: the form that talmor-publish writes is read as it streams, and anything else
/// is left to the general JSON reader, which then sees exactly the same bytes.
class ManifestDecoder {
 public:
  ManifestDecoder();
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  /// The next bytes of the body.
  void feed(const char* data, size_t size);
  /// After the last block: the validated manifest, or "Неверный список файлов".
  Result<manifest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Fetches the manifest from the mirrors and validates every entry; "Неверный список файлов"
/// for any flaw of the document, mirror errors unchanged.
Result<manifest> fetchManifest();

/// Decodes and validates a manifest body (the first JSON value of `body`).
Result<manifest> parseManifest(std::string_view body);

/// parseManifest through the general JSON reader alone, whatever form the body has; the two
/// agree on every body.
Result<manifest> parseManifestTree(std::string_view body);

}  // namespace talmor
