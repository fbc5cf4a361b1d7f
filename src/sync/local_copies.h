#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/digest.h"
#include "sync/delta_download.h"
#include "sync/local_index.h"
#include "sync/manifest.h"

namespace talmor {

/// Where the disk may already hold the contents a pass is about to fetch: the files the local
/// index records with those digests, under any path (a file that moved keeps its old entry,
/// since entries are never removed). Built once before the downloads; read by every worker.
class LocalCopies {
 public:
  /// Work lists longer than this are not looked up: the table would grow with the list.
  static constexpr size_t kMostWanted = 65536;

  LocalCopies() = default;
  /// `work`: the places in `files` of the entries to fetch.
  LocalCopies(const std::string& clientFolder, const ManifestFiles& files,
              const std::vector<uint32_t>& work, const LocalIndex& index);

  /// The recorded files of content `digest` other than `path` itself; at most a few.
  std::vector<SameContent> find(const std::string& digest, const std::string& path) const;

 private:
  struct DigestHash {
    size_t operator()(const Sha256Digest& digest) const;
  };
  std::unordered_map<Sha256Digest, std::vector<SameContent>, DigestHash> copies_;
};

}  // namespace talmor
