/*
 * Produces repeatable test data and the block lists that go with it, by running the real
 * SignatureWriter over strings in memory.
 */
#include "support/block_lists.h"

#include <random>

#include "sync/block_signature.h"

namespace talmor::test {

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // Keeps the low eight bits of each generator value; std::mt19937 gives the same sequence for a
  // seed everywhere.
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

Sha256Digest digestOf(const std::string& data) {
  Sha256Digest digest;
  parseDigest(sha256Hex(data), &digest);
  return digest;
}

std::string blockList(const std::string& named, const std::string& listed) {
  std::string out;
  // Size and digest come from `named` while the blocks come from `listed`, so two different
  // strings give a list whose header contradicts its blocks.
  SignatureWriter writer(static_cast<int64_t>(named.size()), digestOf(named),
                         [&](const char* data, size_t size) {
                           out.append(data, size);
                           return Error::none();
                         });
  (void)writer.feed(listed.data(), listed.size());
  (void)writer.finish();
  return out;
}

}  // namespace talmor::test
