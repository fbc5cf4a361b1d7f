#include "sync/local_copies.h"

#include <cstring>

#include "core/file_system.h"
#include "core/safe_path.h"

namespace talmor {
namespace {

constexpr size_t kCopiesPerDigest = 2;

}  // namespace

size_t LocalCopies::DigestHash::operator()(const Sha256Digest& digest) const {
  size_t value;
  std::memcpy(&value, digest.bytes.data(), sizeof value);
  return value;
}

LocalCopies::LocalCopies(const std::string& clientFolder, const ManifestFiles& files,
                         const std::vector<uint32_t>& work, const LocalIndex& index) {
  if (index.size() == 0 || work.empty() || work.size() > kMostWanted) return;
  for (uint32_t place : work) {
    Sha256Digest digest;
    if (parseDigest(files[place].Hash, &digest)) copies_.try_emplace(digest);
  }
  index.forEachInOrder([&](std::string_view key, const indexEntry& entry) {
    Sha256Digest digest;
    if (!parseDigest(entry.Hash, &digest)) return;
    auto found = copies_.find(digest);
    if (found == copies_.end() || found->second.size() >= kCopiesPerDigest) return;
    // The index is only a cache on the disk: a key that is no safe path names nothing to take.
    if (!valid(key)) return;
    // Keys are lowercased paths: that is the file's own path on a file system that ignores
    // case, and where it is not, a path that does not open is simply not taken.
    found->second.push_back({joinPath(clientFolder, std::string(key)), entry.Size, entry.MTime});
  });
}

std::vector<SameContent> LocalCopies::find(const std::string& digest,
                                           const std::string& path) const {
  Sha256Digest key;
  if (!parseDigest(digest, &key)) return {};
  auto found = copies_.find(key);
  if (found == copies_.end()) return {};
  std::vector<SameContent> out;
  for (const SameContent& copy : found->second) {
    if (copy.path != path) out.push_back(copy);
  }
  return out;
}

}  // namespace talmor
