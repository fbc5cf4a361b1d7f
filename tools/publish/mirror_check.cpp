#include "mirror_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "block_check.h"
#include "client_skeleton.h"
#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "core/temp_file.h"
#include "manifest_fault.h"
#include "package_check.h"
#include "startable_client.h"
#include "release/release_fetch.h"
#include "release/release_install.h"
#include "release/release_record.h"
#include "release/release_unpack.h"
#include "sync/mirror_request.h"
#include "net/transport.h"
#include "update/ready_record.h"
#include "update/update_channel.h"
#include "update/verified_download.h"

namespace talmor::publish {
namespace {

using namespace std::chrono_literals;

constexpr size_t kWorkers = 8;               // the launcher's downloads at a time
constexpr auto kReadyLimit = 15s;

// The setting is used whole, without splitting, so it must hold exactly one base.
std::string mirrorBase() { return settings().syncBases; }

// The launcher's joining of a base and a name: one trailing "/" of the base dropped, then "/".
std::string joined(const std::string& base, const std::string& name) {
  // Only for the URLs shown in reports; the mirror requests take base and name separately. Base
  // "b/" and name "o/x" give "b/o/x".
  std::string url = base;
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + name;
}

// One decimal, cut off and not rounded: 1572864 bytes leave a remainder of 524288, times 10 over
// 1048576 is 5, so "1.5"; 1048575 bytes give "0.9". Only the remainder is multiplied, which keeps
// large totals from overflowing.
std::string mebibytes(int64_t bytes) {
  return std::to_string(bytes / 1048576) + "." + std::to_string(bytes % 1048576 * 10 / 1048576);
}

// One object as the launcher fetches it: hashed as it streams, read up to one byte past the
// size the manifest gives.
std::string objectFault(const std::string& base, const std::string& hash, int64_t size,
                        std::atomic<int64_t>& received, BlockFileCheck& blocks) {
  Sha256 digest;
  // The extra byte is what tells an oversized object from an exact one without reading all of it.
  // For size 10 the limit is 11: a first chunk of 16 bytes is cut to 11, the callback returns
  // false, and 11 > 10 is reported as too much.
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t got = 0;
  MirrorAttempt attempt = syncRequestFrom(base, "o/" + hash, [&](const char* data, size_t n) {
    // `got` can reach `limit` but not pass it, so the subtraction cannot wrap below zero.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, limit - got));
    digest.update(data, take);
    blocks.feed(data, take);
    got += take;
    // Feeds the progress line only. Bytes of objects that later fail stay counted.
    received += static_cast<int64_t>(take);
    return got < limit;
  });
  // Transfer errors go first: after one, the byte count and digest cover only part of the object
  // and would give a misleading reason.
  if (attempt.result.requestError.failed()) return reasonOf(attempt.result.requestError);
  if (attempt.result.bodyError.failed()) return attempt.result.bodyError.text();
  if (got > static_cast<uint64_t>(size)) {
    return "пришло больше " + std::to_string(size) + " байт, указанных в списке файлов";
  }
  if (got < static_cast<uint64_t>(size)) {
    return "пришло " + std::to_string(got) + " байт из " + std::to_string(size) +
           ", указанных в списке файлов";
  }
  // Compared last, when the length is known to be right, so a mismatch here means different
  // content and not a short or long reply. An empty return value means no fault.
  if (digest.hexDigest() != hash) return "содержимое не совпадает с SHA-256 в его имени";
  return "";
}

// Redraws the progress line a few times a second until stopped.
class ProgressTicker {
 public:
  // `line` is called on the ticker's own thread, so whatever it reads must be atomic or stay
  // unchanged while the ticker lives.
  template <typename Line>
  ProgressTicker(CheckReport& report, Line line)
      : report_(report), thread_([this, line] {
          // The mutex is held while drawing and released only inside wait_for. The destructor
          // therefore cannot set `stop_` between the loop's test and the wait, where its wake-up
          // would be lost. A spurious wake-up merely redraws early.
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stop_) {
            report_.progress(line());
            wake_.wait_for(lock, 250ms);
          }
        }) {}
  ~ProgressTicker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // Joined before the line is cleared, so that no late redraw can follow the empty one.
    thread_.join();
    report_.progress("");
  }

 private:
  CheckReport& report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Must stay the last member: members are initialised in this order, and the thread uses the
  // mutex, the condition variable and `stop_` as soon as it starts.
  std::thread thread_;
};

}  // namespace

std::optional<manifest> checkManifest(CheckReport& report, std::string* digest) {
  const std::string base = mirrorBase();
  const std::string name = settings().manifestName;
  const std::string url = joined(base, name);
  std::string body;
  bool cut = false;
  MirrorAttempt attempt = syncRequestFrom(base, name, [&](const char* data, size_t size) {
    // The body never grows past kManifestReadLimit, so this difference cannot wrap; the callback
    // returns false once the limit is reached.
    const size_t take = std::min(size, kManifestReadLimit - body.size());
    body.append(data, take);
    cut = cut || take < size;
    return body.size() < kManifestReadLimit;
  });
  if (attempt.result.requestError.failed()) {
    report.fail(url, reasonOf(attempt.result.requestError));
    return std::nullopt;
  }
  // A reply that broke off is reported as such before any parsing, since a partial document would
  // only produce a confusing syntax error.
  if (attempt.result.bodyError.failed()) {
    report.fail(url, "Неверный список файлов: ответ оборвался (" +
                         attempt.result.bodyError.text() + ")");
    return std::nullopt;
  }
  Result<manifest> parsed = parseManifest(body);
  if (!parsed.ok()) {
    // Asked only after parseManifest has refused the body. It may find nothing more precise, and
    // then the parser's text stands alone.
    const std::string fault = manifestFault(body, cut);
    report.fail(url, parsed.error().text() + (fault.empty() ? "" : ": " + fault));
    return std::nullopt;
  }
  report.note("Список файлов " + url + ": записей " +
              std::to_string(parsed.value().Files.size()) + ", " + std::to_string(body.size()) +
              " байт");
  // Taken over the bytes as received, not over the decoded entries. After a fault the caller's
  // string is left untouched.
  if (digest != nullptr) *digest = sha256Hex(body);
  return std::move(parsed).value();
}

ObjectTotals checkObjects(const manifest& listed, CheckReport& report) {
  // Each content once; an object that two entries give different sizes is asked for under
  // each, since one of them must then fail.
  std::map<std::pair<std::string, int64_t>, manifestFile> distinct;
  for (const manifestFile& entry : listed.Files) {
    // emplace keeps the first entry for a hash and size, so a fault names the first path listed
    // with that content.
    distinct.emplace(std::pair{entry.Hash, entry.Size}, entry);
  }
  std::vector<const manifestFile*> objects;
  ObjectTotals totals;
  for (const auto& [key, entry] : distinct) {
    // The pointers lead into `distinct`, which is not changed again and outlives the workers.
    objects.push_back(&entry);
    // Totals follow the pairs: one hash listed with sizes 10 and 12 counts as two objects and 22
    // bytes.
    totals.bytes += key.second;
  }
  totals.objects = objects.size();

  const std::string base = mirrorBase();
  std::atomic<size_t> next{0}, done{0};
  std::atomic<int64_t> received{0};
  {
    // Declared after the counters its line reads and inside this block, so it is stopped and the
    // line cleared before the closing note is written.
    ProgressTicker ticker(report, [&] {
      return "Объекты: " + std::to_string(done.load()) + " из " + std::to_string(objects.size()) +
             ", " + mebibytes(received.load()) + " из " + mebibytes(totals.bytes) + " МиБ";
    });
    std::vector<std::thread> workers;
    for (size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        // The atomic increment gives each index to exactly one worker. With 3 objects, three
        // workers take 0, 1 and 2, and the others draw 3 or more and leave at once.
        for (size_t i = next++; i < objects.size(); i = next++) {
          const manifestFile& entry = *objects[i];
          BlockFileCheck blocks(base, entry.Hash, entry.Size);
          const std::string fault = objectFault(base, entry.Hash, entry.Size, received, blocks);
          if (!fault.empty()) {
            // Workers report while the ticker draws, so CheckReport has to stand calls from
            // several threads at a time.
            report.fail(joined(base, "o/" + entry.Hash), fault + " (файл " + entry.Path + ")");
          } else if (const std::string listed = blocks.fault(); !listed.empty()) {
            report.fail(joined(base, BlockFileCheck::path(entry.Hash)),
                        listed + " (файл " + entry.Path + ")");
          }
          // Counts failed objects too, so the progress line reaches the full number.
          ++done;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
  }
  report.note("Объекты: проверено " + std::to_string(objects.size()) + ", " +
              std::to_string(totals.bytes) + " байт");
  return totals;
}

std::optional<readyInfo> checkUpdate(CheckReport& report) {
  const std::vector<std::string> bases = updateBases();
  // No base for updates is a note and not a fault.
  if (bases.empty()) {
    report.note("Обновления лаунчера не проверены: лаунчеры, которым зеркала нужны с паролем, "
                "себя не обновляют");
    return std::nullopt;
  }
  // The one base beside the mirror base, asked as updateGet asks it: the shared transport, no
  // credentials, no redirects, 15 seconds, the first 64 KiB.
  const std::string url = bases.front() + "ready.json";
  std::string bytes;
  long status = 0;
  const GetResult got = sharedTransport().get(
      GetRequest{url, kReadyLimit, std::nullopt},
      [&](const ReplyHead& head) {
        // Kept outside the callback because the tests below need it; it stays 0 when no reply head
        // arrives.
        status = head.status;
        return head.status == 200;
      },
      [&](const char* data, size_t size) {
        bytes.append(data, std::min(size, kReadyReadLimit - bytes.size()));
        return bytes.size() < kReadyReadLimit;
      });
  // With no reply there is no status to judge, so this comes before the status tests. A broken
  // body is considered only after a 200.
  if (got.outcome == GetResult::Outcome::NotSent || got.outcome == GetResult::Outcome::NoResponse) {
    report.fail(url, "Сервер обновлений недоступен (" +
                         (got.cause.empty() ? got.error : got.cause) + ")");
    return std::nullopt;
  }
  if (status == 404) {
    report.note("Обновления: " + url + " нет (404), лаунчеры обновления не найдут");
    return std::nullopt;
  }
  if (status != 200) {
    report.fail(url, "Сервер обновлений ответил " + std::to_string(status));
    return std::nullopt;
  }
  if (got.outcome == GetResult::Outcome::BodyFailed) {
    report.fail(url, got.error);
    return std::nullopt;
  }
  Result<readyInfo> ready = parseReady(bytes);
  if (!ready.ok()) {
    report.fail(url, ready.error().text());
    return std::nullopt;
  }
  const readyInfo& record = ready.value();
  if (record.macosSha256.empty()) {
    report.note("Обновления: ready.json версии " + std::to_string(record.version) +
                " без пакета для macOS, лаунчеры обновления не найдут");
    // From here on the record is returned even after a fault: it did decode, and the report
    // carries the failure.
    return record;
  }

  const std::string packageUrl = bases.front() + "Talmor-macOS.zip";
  Result<TempFolder> scratch =
      TempFolder::create(std::filesystem::temp_directory_path(), "talmor-check-");
  if (!scratch.ok()) {
    report.fail(packageUrl, scratch.error().text());
    return record;
  }
  Result<std::string> package =
      downloadVerified("Talmor-macOS.zip", record.macosSha256, scratch.value().path());
  if (!package.ok()) {
    report.fail(packageUrl, reasonOf(package.error()));
    return record;
  }
  Error sound = checkPackage(package.value(), scratch.value().path(), record.version);
  if (sound.failed()) {
    report.fail(packageUrl, sound.text());
    return record;
  }
  std::error_code ec;
  // The error_code overload does not throw; if the size cannot be read, the note shows 0.
  const auto size = std::filesystem::file_size(package.value(), ec);
  report.note("Обновление: версия " + std::to_string(record.version) + ", " + packageUrl + " " +
              std::to_string(ec ? 0 : size) + " байт, sha256 " + record.macosSha256 +
              ": лаунчеры младших версий его установят");
  return record;
}

void checkRelease(CheckReport& report) {
  const std::string recordUrl = joined(settings().releaseBase, "release.json");
  Result<Release> found = latest();
  if (!found.ok()) {
    report.fail(recordUrl, reasonOf(found.error()));
    return;
  }
  const Release& release = found.value();
  // The archive is named by its own digest, so the record alone decides both what is fetched and
  // what it must hash to.
  const std::string archiveUrl = joined(settings().releaseBase, release.SHA256 + ".zip");
  Result<TempFolder> scratch =
      TempFolder::create(std::filesystem::temp_directory_path(), "talmor-check-");
  if (!scratch.ok()) {
    report.fail(archiveUrl, scratch.error().text());
    return;
  }
  Result<TempFile> archive = TempFile::create(scratch.value().path(), "archive-", 0600);
  if (!archive.ok()) {
    report.fail(archiveUrl, archive.error().text());
    return;
  }
  Sha256 digest;
  int64_t size = 0;
  Error fetched = fetch(
      release.SHA256 + ".zip",
      [&](std::string_view bytes) {
        // Hashed, counted and written in one pass, so the digest covers the very bytes handed to
        // the file.
        digest.update(bytes.data(), bytes.size());
        size += static_cast<int64_t>(bytes.size());
        return archive.value().write(bytes.data(), bytes.size());
      },
      kReleaseArchiveLimit);
  // Closed before unpack opens the file by its path. When both steps fail, the fetch error is
  // reported, being the earlier one.
  Error closed = archive.value().close();
  if (fetched.failed() || closed.failed()) {
    report.fail(archiveUrl, reasonOf(fetched.failed() ? fetched : closed));
    return;
  }
  // Must precede unpacking, so that an archive with other bytes than the record names is never
  // opened.
  if (digest.hexDigest() != release.SHA256) {
    report.fail(archiveUrl, "Контрольная сумма не совпала");
    return;
  }
  const std::string unpacked = joinPath(scratch.value().path(), "client");
  Error made = makeFolders(unpacked, 0700);
  Error sound = made.failed() ? made : unpack(archive.value().path(), unpacked, release.Entry);
  if (sound.failed()) {
    report.fail(archiveUrl, sound.text());
    return;
  }
  report.note("Выпуск " + std::to_string(release.Version) + ": " + archiveUrl + " " +
              std::to_string(size) + " байт, запуск " + release.Entry +
              ": подпись и архив в порядке");
}

void checkClient(const manifest& listed, CheckReport& report) {
  const std::string base = mirrorBase();
  const std::string url = joined(base, settings().manifestName);
  Result<TempFolder> scratch =
      TempFolder::create(std::filesystem::temp_directory_path(), "talmor-check-");
  if (!scratch.ok()) {
    report.fail(url, scratch.error().text());
    return;
  }
  const std::string folder = joinPath(scratch.value().path(), "client");
  bool fetchFailed = false;
  Error built = buildClientSkeleton(
      listed.Files, folder, [&](const std::string& digest, const std::string& path) {
        Error made = makeFolders(parentFolder(path), 0700);
        if (made.failed()) return made;
        std::ofstream out(path, std::ios::binary);
        MirrorAttempt attempt = syncRequestFrom(base, "o/" + digest, [&](const char* data,
                                                                         size_t size) {
          out.write(data, static_cast<std::streamsize>(size));
          return out.good();
        });
        // Closing flushes the stream's buffer, so a late write failure shows in `out` only after
        // this.
        out.close();
        // The object check has told why already.
        fetchFailed = !attempt.result.ok() || !out;
        // A failed fetch is not returned as an error, which would be reported below; the flag ends
        // the check silently instead.
        return Error::none();
      });
  if (built.failed()) {
    report.fail(url, built.text());
    return;
  }
  // Without the complete executable, checkStartableClient would blame the manifest for a failed
  // download.
  if (fetchFailed) return;
  Error startable = checkStartableClient(folder);
  if (startable.ok()) return;
  // The stand-in's folder means the mirror base to the operator.
  std::string reason = startable.text();
  // The folder is followed by "/" in paths, so the base loses its own: with base "b/", the
  // folder's path plus "/x" becomes "b/x".
  std::string shownBase = base;
  if (shownBase.ends_with('/')) shownBase.pop_back();
  for (size_t at = reason.find(folder); at != std::string::npos; at = reason.find(folder, at)) {
    reason.replace(at, folder.size(), shownBase);
    // Steps past the inserted text, so the search cannot match inside it and loop.
    at += shownBase.size();
  }
  report.fail(url, reason);
}

}  // namespace talmor::publish
