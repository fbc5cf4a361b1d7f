// talmor-publish prune: takes out of a mirror root what no launcher will ask for again: the
// objects (and their side files) that no manifest in "client/" names, and the update packages
// in "updates/" that ready.json does not announce. Only what has been left so for the given
// time: a launcher that read the previous manifest a moment before it was replaced still
// fetches that manifest's objects for as long as its pass runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "core/digest.h"
#include "core/file_system.h"
#include "core/system_error.h"
#include "sync/manifest.h"
#include "update/ready_record.h"

namespace talmor::publish {

const char kPruneUsage[] =
    "prune <корень зеркала> [--older-than <срок: 0, 90s, 30m, 12h, 3d>] [--dry-run]";

namespace {

namespace fs = std::filesystem;

constexpr auto kDefaultAge = std::chrono::hours(24 * 3);
constexpr char kDefaultAgeText[] = "3d";
constexpr std::chrono::seconds kLongestAge{100LL * 365 * 86400};
constexpr size_t kDigestLength = 64;

struct PruneOptions {
  std::string mirrorRoot;
  std::chrono::seconds olderThan = kDefaultAge;
  std::string olderThanText = kDefaultAgeText;
  bool dryRun = false;
};

bool parseDuration(const std::string& text, std::chrono::seconds* duration) {
  if (text.empty()) return false;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits + 1 < text.size() || digits > 9) return false;
  const int64_t count = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  int64_t scale = 0;
  if (unit == "s" || (unit.empty() && count == 0)) scale = 1;
  if (unit == "m") scale = 60;
  if (unit == "h") scale = 3600;
  if (unit == "d") scale = 86400;
  // A century at most, so that the moment it reaches back to stays a time the clock can hold.
  if (scale == 0 || count * scale > kLongestAge.count()) return false;
  *duration = std::chrono::seconds(count * scale);
  return true;
}

bool parseOptions(const std::vector<std::string>& args, PruneOptions* options) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--older-than" && i + 1 < args.size()) {
      options->olderThanText = args[++i];
      if (!parseDuration(options->olderThanText, &options->olderThan)) return false;
    } else if (args[i] == "--dry-run") {
      options->dryRun = true;
    } else if (args[i].starts_with("--")) {
      return false;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 1) return false;
  options->mirrorRoot = positional[0];
  return true;
}

using Clock = std::chrono::system_clock;

Clock::time_point modified(const struct stat& status) {
  return Clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec));
}

// Every digest that some manifest in the client folder names, sorted, and the time the newest of
// those manifests was put in place. Every file there but the objects' folder and temporary files
// is a manifest; one that does not read as one stops the prune, since what it names is unknown.
struct Named {
  std::vector<Sha256Digest> digests;
  Clock::time_point newestManifest;
  size_t manifests = 0;
};

Result<Named> namedObjects(const std::string& clientFolder) {
  Named named;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(clientFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "o" || name.starts_with(".")) continue;
    const std::string path = entry.path().string();
    Result<std::string> body = readFile(path, kManifestReadLimit + 1);
    if (!body.ok()) return body.error();
    Result<manifest> listed = parseManifest(body.value());
    if (!listed.ok()) {
      return Error("client/" + name + " не читается как список файлов (" + listed.error().text() +
                   "): неизвестно, какие объекты он называет, ничего не удалено");
    }
    ManifestFiles::Reader reader(listed.value().Files, 0, listed.value().Files.size());
    ManifestFiles::Entry file;
    while (reader.next(&file)) {
      if (file.representable) named.digests.push_back(file.hash);
    }
    if (reader.place() < listed.value().Files.size()) return listed.value().Files.readError();
    Result<struct stat> status = statFollow(path);
    if (!status.ok()) return status.error();
    named.newestManifest = std::max(named.newestManifest, modified(status.value()));
    ++named.manifests;
  }
  if (ec) return Error("Папка " + clientFolder + " не читается: " + ec.message());
  if (named.manifests == 0) {
    return Error("В " + clientFolder + " нет списка файлов: неизвестно, какие объекты нужны, "
                 "ничего не удалено");
  }
  std::sort(named.digests.begin(), named.digests.end(),
            [](const Sha256Digest& a, const Sha256Digest& b) { return a.bytes < b.bytes; });
  return named;
}

bool isNamed(const Named& named, const Sha256Digest& digest) {
  return std::binary_search(
      named.digests.begin(), named.digests.end(), digest,
      [](const Sha256Digest& a, const Sha256Digest& b) { return a.bytes < b.bytes; });
}

// One file to take away, shown relative to the mirror root.
struct Removal {
  std::string shown;
  std::string path;
  int64_t size = 0;
};

// The objects and side files ("o/<digest>" and "o/<digest>.<suffix>") whose digest no manifest
// names, all of them older than `cutoff`; a digest of which any file is younger keeps them all.
// Anything else in the folder is not ours to judge and stays.
Result<std::vector<Removal>> unnamedObjects(const std::string& objects, const Named& named,
                                            Clock::time_point cutoff) {
  std::map<std::string, std::vector<Removal>> byDigest;
  std::map<std::string, bool> young;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(objects, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < kDigestLength || (name.size() > kDigestLength && name[kDigestLength] != '.')) {
      continue;
    }
    const std::string digestText = name.substr(0, kDigestLength);
    Sha256Digest digest;
    if (!parseDigest(digestText, &digest) || isNamed(named, digest)) continue;
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) != 0) {
      return systemError("lstat", entry.path().string(), errno);
    }
    if (!S_ISREG(status.st_mode)) continue;
    if (modified(status) > cutoff) young[digestText] = true;
    byDigest[digestText].push_back({"client/o/" + name, entry.path().string(), status.st_size});
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error("Папка " + objects + " не читается: " + ec.message());
  }
  std::vector<Removal> removals;
  for (auto& [digest, files] : byDigest) {
    if (young.count(digest) > 0) continue;
    removals.insert(removals.end(), files.begin(), files.end());
  }
  return removals;
}

// The packages in the update folder that ready.json does not announce, older than `cutoff`. A
// ready.json that does not read stops this part: which package it meant is unknown.
Result<std::vector<Removal>> unannouncedPackages(const std::string& updates,
                                                 Clock::time_point cutoff) {
  std::vector<Removal> removals;
  std::string announced;
  const std::string ready = joinPath(updates, "ready.json");
  if (statFollow(ready).ok()) {
    Result<std::string> bytes = readFile(ready, kReadyReadLimit);
    if (!bytes.ok()) return bytes.error();
    Result<readyInfo> record = parseReady(bytes.value());
    if (!record.ok()) {
      return Error("updates/ready.json не читается (" + record.error().text() +
                   "): неизвестно, какой пакет он объявляет, пакеты не тронуты");
    }
    announced = record.value().macosSha256;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(updates, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".zip") || name.starts_with(".")) continue;
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) != 0) {
      return systemError("lstat", entry.path().string(), errno);
    }
    if (!S_ISREG(status.st_mode) || modified(status) > cutoff) continue;
    FileDigest digest = sum(entry.path().string());
    if (digest.error.failed()) return digest.error;
    if (digest.digest == announced) continue;
    removals.push_back({"updates/" + name, entry.path().string(), status.st_size});
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error("Папка " + updates + " не читается: " + ec.message());
  }
  return removals;
}

int prune(const PruneOptions& options) {
  const auto cutoff = Clock::now() - options.olderThan;
  const std::string clientFolder = joinPath(options.mirrorRoot, "client");
  std::vector<Removal> removals;
  bool failed = false;

  Result<Named> named = namedObjects(clientFolder);
  if (!named.ok()) {
    std::cerr << named.error().text() << '\n';
    failed = true;
  } else if (named.value().newestManifest > cutoff) {
    std::cout << "Список файлов заменён меньше " << options.olderThanText
              << " назад: объекты, которых в нём нет, ещё нужны лаунчерам, что читали прежний, "
                 "они не тронуты\n";
  } else {
    Result<std::vector<Removal>> objects =
        unnamedObjects(joinPath(clientFolder, "o"), named.value(), cutoff);
    if (!objects.ok()) {
      std::cerr << objects.error().text() << '\n';
      failed = true;
    } else {
      removals = objects.value();
    }
  }
  Result<std::vector<Removal>> packages =
      unannouncedPackages(joinPath(options.mirrorRoot, "updates"), cutoff);
  if (!packages.ok()) {
    std::cerr << packages.error().text() << '\n';
    failed = true;
  } else {
    removals.insert(removals.end(), packages.value().begin(), packages.value().end());
  }

  int64_t bytes = 0;
  size_t removed = 0;
  for (const Removal& removal : removals) {
    if (!options.dryRun && ::unlink(removal.path.c_str()) != 0 && errno != ENOENT) {
      std::cerr << systemError("unlink", removal.path, errno).text() << '\n';
      failed = true;
      continue;
    }
    std::cout << (options.dryRun ? "Будет удалён " : "Удалён ") << removal.shown << " ("
              << removal.size << " байт)\n";
    bytes += removal.size;
    ++removed;
  }
  std::cout << (options.dryRun ? "Итог (--dry-run, ничего не удалено): будет удалено файлов "
                               : "Итог: удалено файлов ")
            << removed << ", байт " << bytes << '\n';
  return failed ? kFailed : kDone;
}

}  // namespace

int pruneCommand(const std::vector<std::string>& args) {
  PruneOptions options;
  if (!parseOptions(args, &options)) {
    std::cerr << "Использование: talmor-publish " << kPruneUsage << '\n';
    return kUsage;
  }
  return prune(options);
}

}  // namespace talmor::publish
