// talmor-publish check: asks a live mirror, over HTTPS, for everything a launcher will ask it
// for, with the launcher's own requests, decoders and rules, and says what a launcher would not
// get and why. The tool is not the launcher: it takes the settings a launcher is built with
// (mirror base, credentials, release channel and key) from its command line, and may trust one
// more certificate authority for a mirror whose certificate a private authority signed.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base_comparison.h"
#include "check_report.h"
#include "commands.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "mirror_check.h"
#include "update/update_channel.h"

namespace talmor::publish {

const char kCheckUsage[] =
    "check <база зеркала .../client/>... [--ca-file <файл>] [--auth <пользователь:пароль>] "
    "[--manifest-name <имя>] [--release <база канала выпусков> --release-key <64 шестнадцатеричные "
    "цифры>]";

namespace {

constexpr size_t kCaFileLimit = 1048576;

struct CheckOptions {
  std::vector<std::string> bases;  // in the order of TALMOR_SYNC_BASES
  std::string caFile;
  std::string auth;
  std::string manifestName;
  std::string releaseBase;
  std::string releaseKey;
};

bool hexKey(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool httpsUrl(const std::string& text) {
  return text.size() > 8 && std::equal(text.begin(), text.begin() + 8, "https://",
                                       [](char a, char b) { return std::tolower(a) == b; });
}

// The reason a command line is refused, or empty when it is right.
std::string parseOptions(const std::vector<std::string>& args, CheckOptions* options) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--ca-file" && hasValue) {
      options->caFile = args[++i];
    } else if (arg == "--auth" && hasValue) {
      options->auth = args[++i];
      if (options->auth.find(':') == std::string::npos) return "--auth ждёт пользователь:пароль";
    } else if (arg == "--manifest-name" && hasValue) {
      options->manifestName = args[++i];
    } else if (arg == "--release" && hasValue) {
      options->releaseBase = args[++i];
    } else if (arg == "--release-key" && hasValue) {
      options->releaseKey = args[++i];
      if (!hexKey(options->releaseKey)) return "--release-key ждёт 64 шестнадцатеричные цифры";
    } else if (arg.starts_with("--")) {
      return "непонятный параметр " + arg;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return "нужна хотя бы одна база зеркала";
  for (const std::string& base : positional) {
    if (!httpsUrl(base) || !base.ends_with("/client/") || base.find('|') != std::string::npos) {
      return "база зеркала — адрес https://, оканчивающийся на /client/, как в "
             "TALMOR_SYNC_BASES";
    }
  }
  options->bases = positional;
  if (options->releaseBase.empty() != options->releaseKey.empty()) {
    return "--release и --release-key задаются вместе";
  }
  if (!options->releaseBase.empty() && !httpsUrl(options->releaseBase)) {
    return "база канала выпусков — адрес https://";
  }
  return "";
}

// Everything a launcher asks one mirror base for, with that base as its only one; the entries
// and objects are added to the totals of every base.
BaseFindings checkBase(const Settings& chosen, const std::string& base, CheckReport& report,
                       size_t* entries, ObjectTotals* totals) {
  Settings one = chosen;
  one.syncBases = base;
  ScopedSettings active(one);
  BaseFindings found;
  found.base = base;
  found.manifestUrl = base + settings().manifestName;
  if (std::optional<manifest> listed = checkManifest(report, &found.manifestDigest)) {
    found.listed = true;
    found.manifestVersion = listed->Version;
    *entries += listed->Files.size();
    const ObjectTotals objects = checkObjects(*listed, report);
    totals->objects += objects.objects;
    totals->bytes += objects.bytes;
    checkClient(*listed, report);
  }
  const std::vector<std::string> updates = updateBases();
  if (!updates.empty()) found.readyUrl = updates.front() + "ready.json";
  if (std::optional<readyInfo> ready = checkUpdate(report)) {
    found.ready = true;
    found.readyVersion = ready->version;
    found.packageDigest = ready->macosSha256;
  }
  return found;
}

}  // namespace

int checkCommand(const std::vector<std::string>& args) {
  CheckOptions options;
  const std::string wrong = parseOptions(args, &options);
  if (!wrong.empty()) {
    std::cerr << "Использование: talmor-publish " << kCheckUsage << '\n' << wrong << '\n';
    return kUsage;
  }

  Settings chosen = builtInSettings();
  chosen.personal = "yes";
  chosen.syncBases = options.bases.front();
  chosen.syncAuth = options.auth;
  if (!options.manifestName.empty()) chosen.manifestName = options.manifestName;
  if (chosen.manifestName.empty()) chosen.manifestName = "manifest-macos.json";
  chosen.releaseBase = options.releaseBase;
  chosen.releaseKey = options.releaseKey;
  if (!options.caFile.empty()) {
    Result<std::string> pem = readFile(options.caFile, kCaFileLimit);
    if (!pem.ok()) {
      std::cerr << "Использование: talmor-publish " << kCheckUsage << '\n'
                << pem.error().text() << '\n';
      return kUsage;
    }
    chosen.testCaPem += "\n" + pem.value();
  }
  // In place before the first request, for every task of this process.
  ScopedSettings active(chosen);

  CheckReport report(::isatty(STDERR_FILENO) == 1);
  size_t entries = 0;
  ObjectTotals totals;
  std::vector<BaseFindings> found;
  for (const std::string& base : options.bases) {
    found.push_back(checkBase(chosen, base, report, &entries, &totals));
  }
  for (const BaseFindings& one : found) report.note(findingsLine(one));
  compareBases(found, report);
  if (!options.releaseBase.empty()) checkRelease(report);
  std::cout << report.summary(entries, totals.objects, totals.bytes) << '\n';
  return report.faults() == 0 ? kDone : kFailed;
}

}  // namespace talmor::publish
