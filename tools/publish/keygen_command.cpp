// talmor-publish keygen: makes the Ed25519 key pair of the signed release channel. The private
// key stays with the operator; the launcher is built with the public one (TALMOR_RELEASE_KEY).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "commands.h"
#include "core/digest.h"
#include "core/system_error.h"
#include "release/ed25519.h"

namespace talmor::publish {

const char kKeygenUsage[] = "keygen <файл закрытого ключа> <файл открытого ключа>";

namespace {

// Creates `path` exclusively, so that no existing key is ever overwritten, and writes `text`.
Error writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path, errno);
  // The umask may only take bits away; the private key must never be readable by others.
  ::fchmod(fd, mode);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return systemError("write", path, err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return systemError("close", path, err);
  }
  return Error::none();
}

Error makeKeys(const std::string& privateFile, const std::string& publicFile) {
  Result<Ed25519KeyPair> pair = ed25519Generate();
  if (!pair.ok()) return pair.error();
  std::string& privatePem = pair.value().privatePem;
  Error written = writeNewFile(privateFile, privatePem, 0600);
  OPENSSL_cleanse(privatePem.data(), privatePem.size());
  if (written.failed()) return written;
  const std::string publicHex = toHex(pair.value().publicKey.data(), pair.value().publicKey.size());
  written = writeNewFile(publicFile, publicHex + "\n", 0644);
  if (written.failed()) {
    // Half a key pair is of no use; the private key just made goes again.
    ::unlink(privateFile.c_str());
    return written;
  }
  return Error::none();
}

}  // namespace

int keygenCommand(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] == args[1]) {
    std::cerr << "Использование: talmor-publish " << kKeygenUsage << '\n';
    return kUsage;
  }
  Error made = makeKeys(args[0], args[1]);
  if (made.failed()) {
    std::cerr << made.text() << '\n';
    return kFailed;
  }
  std::cout << "Ключи созданы: закрытый " << args[0] << ", открытый " << args[1] << '\n';
  return kDone;
}

}  // namespace talmor::publish
