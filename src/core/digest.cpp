/*
 * Computes SHA-256 digests of memory and files through OpenSSL and converts between the 32 raw
 * bytes and their lowercase text. Both ways of hashing a file open a descriptor and pass it to one
 * shared loop, which feeds blocks to a running hash and closes the descriptor. A running hash
 * takes its updates first and is then finished once, since finishing does not set the context up
 * again.
 */
#include "core/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/system_error.h"

namespace talmor {

// Defined here so that the header needs no OpenSSL types; the context lives exactly as long as the
// State.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

// Defaulted here, where State is complete, because unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->context, data, size);
}

std::string Sha256::hexDigest() { return finish().hex(); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.bytes.data(), &length);
  return digest;
}

std::string Sha256Digest::hex() const { return toHex(bytes.data(), bytes.size()); }

bool parseDigest(std::string_view text, Sha256Digest* out) {
  // Must come first: the loop below indexes 64 characters unchecked, and nibble is right just for
  // 0-9 and a-f.
  if (!hashPattern(text)) return false;
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < 32; ++i) {
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    out->bytes[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return true;
}

namespace {

// Streams the open file `fd` through SHA-256 and closes it; the read error names `shownPath`.
Error hashOpenFile(int fd, const std::string& shownPath, char* block, size_t blockSize,
                   Sha256Digest* out) {
  Sha256 hash;
  Error error;
  for (;;) {
    ssize_t n = ::read(fd, block, blockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept rather than returned, so that the descriptor is still closed and the digest of the
      // bytes read so far still reaches the caller.
      error = systemError("read", shownPath, errno);
      break;
    }
    if (n == 0) break;
    hash.update(block, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = hash.finish();
  return error;
}

}  // namespace

Error hashFileAt(int folder, const char* path, const std::string& shownPath, char* block,
                 size_t blockSize, Sha256Digest* out) {
  // A relative `path` is looked up from `folder`, while `shownPath` serves the error text alone.
  // When the open fails, `out` stays untouched.
  int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", shownPath, errno);
  return hashOpenFile(fd, shownPath, block, blockSize, out);
}

std::string sha256Hex(std::string_view data) { return sha256Of(data).hex(); }

Sha256Digest sha256Of(std::string_view data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

std::string toHex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  // Unsigned, because a negative char shifted right would index before the digits.
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

FileDigest sum(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open leaves the digest text empty, unlike a failed read.
  if (fd < 0) return {"", systemError("open", path, errno)};
  // Large blocks keep the per-call overhead negligible next to the hashing itself.
  static constexpr size_t kBlock = 256 * 1024;
  std::unique_ptr<char[]> block(new char[kBlock]);
  Sha256Digest digest;
  Error error = hashOpenFile(fd, path, block.get(), kBlock, &digest);
  return {digest.hex(), error};
}

bool hashPattern(std::string_view text) {
  if (text.size() != 64) return false;
  // Every character is looked at without an early exit: random hex digits defeat the branch
  // predictor, and a manifest checks tens of thousands of digests.
  static constexpr auto kLowerHex = [] {
    // Has an entry for each value of an unsigned char, so bytes above 127 need no range check.
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  bool all = true;
  for (char c : text) all &= kLowerHex[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace talmor
