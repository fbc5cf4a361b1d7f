#pragma once

#include <cstddef>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/spool_file.h"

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

/// Every entry of a manifest in manifest order. A manifest lists hundreds of thousands of
/// files, so the entries are kept in a spool file (the digest as its 32 bytes) and only their
/// places stand in memory, four bytes each; they are read back in order, a block at a time, or
/// one by one.
class ManifestFiles {
 public:
  /// One entry as read back. `path` stays valid until the reader moves on.
  struct Entry {
    std::string_view path;
    int64_t size = 0;
    Sha256Digest hash;
    bool keep = false;
    bool exec = false;
    /// False for an entry whose digest was no digest text or whose path is far too long to be
    /// safe: such an entry holds neither.
    bool representable = true;
  };

  /// Reads entries [first, last) front to back.
  class Reader {
   public:
    Reader(const ManifestFiles& files, size_t first, size_t last);
    /// The next entry, or false at the end (or when it cannot be read back).
    bool next(Entry* entry);
    /// The place of the entry the next call gives.
    size_t place() const { return next_; }

   private:
    SpoolCursor cursor_;
    size_t next_;
    size_t last_;
  };

  /// The entries' spool in the system's temporary folder.
  ManifestFiles() = default;
  explicit ManifestFiles(SpoolPlace place) : spool_(std::move(place)) {}
  /// A new, empty list whose spool goes where this one's goes.
  ManifestFiles emptyLike() const { return ManifestFiles(spool_.place()); }

  size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }

  /// The entry as a record of its own, read back (an empty record when it cannot be).
  manifestFile operator[](size_t i) const;
  manifestFile at(size_t i) const;

  void add(std::string_view path, int64_t size, const Sha256Digest& hash, bool keep, bool exec);
  /// An entry with a digest text that is none, or a path of more than 255 bytes: kept in its
  /// place, so that the list stays in manifest order, but it fails validation.
  void addUnrepresentable(int64_t size);

  /// Makes every entry added readable on every task; entries may be read on several tasks at
  /// once after it, as long as none is added.
  void seal() { spool_.flush(); }
  /// The first failure of keeping the entries, if any: the list is then incomplete.
  const Error& error() const { return spool_.error(); }
  /// Why the last entry that could not be read back could not.
  Error readError() const { return spool_.readError(); }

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
  friend class Reader;
  uint64_t offsetOf(size_t i) const { return i < offsets_.size() ? offsets_[i] : spool_.size(); }

  SpoolFile spool_;
  std::vector<uint32_t> offsets_;  // where each entry starts in the spool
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
  explicit ManifestDecoder(const SpoolPlace& place = {});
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
/// for any flaw of the document, mirror errors unchanged. The entries are spooled at `place`.
Result<manifest> fetchManifest(const SpoolPlace& place = {});

/// Decodes and validates a manifest body (the first JSON value of `body`).
Result<manifest> parseManifest(std::string_view body);

/// parseManifest through the general JSON reader alone, whatever form the body has; the two
/// agree on every body.
Result<manifest> parseManifestTree(std::string_view body);

}  // namespace talmor
