// talmor-publish release: fills the folder that the signed release channel serves with a
// signed release.json and the release archive as <SHA256>.zip. The record is checked by the
// launcher's own rules, and the archive test-unpacked as the launcher will, before anything is
// written, so that a release the launchers would refuse is never published.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "commands.h"
#include "core/base64.h"
#include "core/digest.h"
#include "core/file_system.h"
#include "core/json_writer.h"
#include "core/safe_path.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "core/unicode_case.h"
#include "release/ed25519.h"
#include "release/release_json.h"
#include "release/release_install.h"
#include "release/release_unpack.h"
#include "release/release_verify.h"

namespace talmor::publish {

const char kReleaseUsage[] =
    "release <папка канала> --key <файл закрытого ключа> --version <число> --archive <zip> "
    "--entry <путь> --news <текст>";

namespace {

constexpr size_t kKeyFileLimit = 64 * 1024;
constexpr size_t kRecordLimit = 1048576;  // what the launcher reads of release.json
constexpr size_t kBlock = 256 * 1024;
// Channel files must be readable by the web server's own user.
constexpr mode_t kPublishedMode = 0644;

// parseOptions fills everything but release.SHA256, which publishRelease sets once the archive is
// hashed.
struct ReleaseOptions {
  std::string outputFolder;
  std::string keyFile;
  std::string archive;
  Release release;
};

// Takes digits only, so an empty text, "-1" and "+1" fail. "0" passes here and is refused by
// publishRelease, which gives its own sentence for it instead of the usage line.
bool parseVersion(const std::string& text, int64_t* version) {
  if (text.empty() || text.size() > 19) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (text.size() == 19 && text > "9223372036854775807") return false;
  *version = value;
  return true;
}

// Options may stand in any order, and a repeated one overwrites the earlier value. The argument
// after an option is its value whatever it looks like: "--key --news" makes "--news" the key file.
bool parseOptions(const std::vector<std::string>& args, ReleaseOptions* options) {
  bool haveKey = false, haveVersion = false, haveArchive = false, haveEntry = false,
       haveNews = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--key" && hasValue) {
      options->keyFile = args[++i];
      haveKey = true;
    } else if (arg == "--version" && hasValue) {
      if (!parseVersion(args[++i], &options->release.Version)) return false;
      haveVersion = true;
    } else if (arg == "--archive" && hasValue) {
      options->archive = args[++i];
      haveArchive = true;
    } else if (arg == "--entry" && hasValue) {
      options->release.Entry = args[++i];
      haveEntry = true;
    } else if (arg == "--news" && hasValue) {
      options->release.News = args[++i];
      haveNews = true;
    } else if (arg.starts_with("--")) {
      // A known option standing last also ends here, since without a value its own branch is not
      // taken.
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return false;
  options->outputFolder = positional[0];
  // Flags are kept instead of testing for empty strings, so that --news "" counts as given.
  return haveKey && haveVersion && haveArchive && haveEntry && haveNews;
}

// Proves the archive sound the way the launcher's installation will.
Error checkArchive(const ReleaseOptions& options) {
  Result<struct stat> status = statFollow(options.archive);
  if (!status.ok()) return status.error();
  if (status.value().st_size > kReleaseArchiveLimit) {
    return Error("Архив больше 8 ГиБ: лаунчер его не скачает");
  }
  // The scratch folder lies inside the output folder, which publishRelease must therefore have
  // made already. Mode 0700 keeps the half-checked contents from the web server's user.
  Result<TempFolder> scratch = TempFolder::create(options.outputFolder, ".publish-", 0700);
  if (!scratch.ok()) return scratch.error();
  Error sound = unpack(options.archive, scratch.value().path(), options.release.Entry);
  if (sound.failed()) return Error("Архив не пройдёт проверку лаунчера: " + sound.text());
  return Error::none();
}

// Copies the archive beside its published name, checking on the way that it is still the
// file that was hashed, and renames it into place.
Error publishArchive(const std::string& source, const std::string& folder,
                     const std::string& digest) {
  const std::string target = joinPath(folder, digest + ".zip");
  FileDigest present = sum(target);
  // Publishing the same archive again copies nothing. A missing target makes sum fail and one with
  // other contents has another digest; both go on to the copy, which takes the target's place.
  if (present.error.ok() && present.digest == digest) return Error::none();

  int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return systemError("open", source, errno);
  Result<TempFile> made = TempFile::create(folder, ".publish-", kPublishedMode);
  if (!made.ok()) {
    ::close(input);
    return made.error();
  }
  TempFile& copy = made.value();
  Sha256 hash;
  std::unique_ptr<char[]> block(new char[kBlock]);
  Error failure;
  for (;;) {
    ssize_t n = ::read(input, block.get(), kBlock);
    // A signal interrupted the read before it gave any data, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = systemError("read", source, errno);
      // Failures leave the loop by break, not return, so that the one close after it still runs.
      break;
    }
    if (n == 0) break;
    // The hash covers the very bytes being written, so a source edited after publishRelease hashed
    // it shows up as a different digest before commit gives the copy its name.
    hash.update(block.get(), static_cast<size_t>(n));
    failure = copy.write(block.get(), static_cast<size_t>(n));
    if (failure.failed()) break;
  }
  ::close(input);
  if (failure.failed()) return failure;
  if (hash.hexDigest() != digest) return Error("Архив " + source + " изменился во время публикации");
  return copy.commit(target);
}

// The text goes to a temporary file in the same folder first, so a failed write leaves the
// release.json already served untouched.
Error writeRecord(const std::string& folder, const std::string& text) {
  Result<TempFile> made = TempFile::create(folder, ".publish-", kPublishedMode);
  if (!made.ok()) return made.error();
  Error written = made.value().write(text.data(), text.size());
  if (written.failed()) return written;
  return made.value().commit(joinPath(folder, "release.json"));
}

// The signed envelope of the record, checked with the launcher's own verifier before it
// leaves this tool.
Result<std::string> signedEnvelope(const std::string& keyFile, const Release& release) {
  Result<std::string> pem = readFile(keyFile, kKeyFileLimit);
  if (!pem.ok()) return pem.error();
  // These exact bytes are both signed and carried in the envelope, so they are encoded once and
  // kept.
  const std::string message = encodeRelease(release);
  Result<Ed25519Signature> signature = ed25519Sign(pem.value(), message);
  // The key text is wiped before the signature is looked at, so that it happens on failure too.
  // Nothing may use pem after this.
  OPENSSL_cleanse(pem.value().data(), pem.value().size());
  if (!signature.ok()) return signature.error();
  JsonWriter envelope;
  envelope.beginObject()
      .key("Message")
      .string(encodeBase64(message))
      .key("Signature")
      .string(encodeBase64(signature.value().signature))
      .endObject();
  std::string text = envelope.take();
  // The limit applies to the whole envelope, not to the news alone. Base64 turns 3 bytes into 4,
  // so a message of 786432 bytes would already fill 1048576 before the signature and the JSON
  // around it.
  if (text.size() > kRecordLimit) return Error("Запись выпуска длиннее 1 МиБ: сократи новости");
  Result<Release> checked = verify(text, signature.value().publicKey);
  // Comparing the fields as well catches a value that passes the signature check but does not
  // survive encoding and decoding unchanged.
  if (!checked.ok() || !(checked.value() == release)) {
    return Error("Подписанная запись не проходит проверку лаунчера");
  }
  return text;
}

// Takes the options by mutable reference because it stores the archive's digest in them, for the
// signed record, the published file name and the final message of releaseCommand.
Error publishRelease(ReleaseOptions& options) {
  Release& release = options.release;
  if (release.Version < 1) return Error("Номер выпуска должен быть не меньше 1");
  // Only the comparison is in lower case: "bin/Game.EXE" passes, and the record keeps that
  // spelling.
  if (!valid(release.Entry) || !simpleLowercase(release.Entry).ends_with(".exe")) {
    return Error("Путь " + release.Entry +
                 " лаунчер не примет: нужен относительный путь внутри архива, оканчивающийся на "
                 ".exe");
  }
  // Comes before the archive steps, as the scratch folder and the temporary files are all created
  // inside this folder.
  Error made = makeFolders(options.outputFolder, 0755);
  if (made.failed()) return made;
  FileDigest digest = sum(options.archive);
  if (digest.error.failed()) return digest.error;
  // Must be set before signing, since the digest is part of the record that the signature covers.
  release.SHA256 = digest.digest;
  // Signing comes before the test unpacking, so that a bad key or an overlong record is reported
  // without waiting for a large archive. The envelope stays in memory until the last step.
  Result<std::string> envelope = signedEnvelope(options.keyFile, release);
  if (!envelope.ok()) return envelope.error();
  Error sound = checkArchive(options);
  if (sound.failed()) return sound;
  // The archive goes first, so that the channel never names one it does not hold.
  Error archived = publishArchive(options.archive, options.outputFolder, release.SHA256);
  if (archived.failed()) return archived;
  // This step switches the channel to the new release. If anything fails earlier, the previous
  // release.json stays in force, and at most an archive it does not name is left in the folder.
  return writeRecord(options.outputFolder, envelope.value());
}

}  // namespace

// Bad arguments give kUsage with the usage line, a refused or failed release gives kFailed with
// its reason; both go to stderr, and stdout carries only the success message.
int releaseCommand(const std::vector<std::string>& args) {
  ReleaseOptions options;
  if (!parseOptions(args, &options)) {
    std::cerr << "Использование: talmor-publish " << kReleaseUsage << '\n';
    return kUsage;
  }
  Error published = publishRelease(options);
  if (published.failed()) {
    std::cerr << published.text() << '\n';
    return kFailed;
  }
  std::cout << "Выпуск " << options.release.Version << " опубликован в " << options.outputFolder
            << ": release.json и " << options.release.SHA256 << ".zip\n";
  return kDone;
}

}  // namespace talmor::publish
