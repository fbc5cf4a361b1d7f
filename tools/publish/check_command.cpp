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

#include "check_report.h"
#include "commands.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "mirror_check.h"

namespace talmor::publish {

const char kCheckUsage[] =
    "check <база зеркала .../client/> [--ca-file <файл>] [--auth <пользователь:пароль>] "
    "[--manifest-name <имя>] [--release <база канала выпусков> --release-key <64 шестнадцатеричные "
    "цифры>]";

namespace {

constexpr size_t kCaFileLimit = 1048576;

struct CheckOptions {
  std::string base;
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
  if (positional.size() != 1) return "нужна одна база зеркала";
  options->base = positional[0];
  if (!httpsUrl(options->base) || !options->base.ends_with("/client/")) {
    return "база зеркала — адрес https://, оканчивающийся на /client/, как в TALMOR_SYNC_BASES";
  }
  if (options->releaseBase.empty() != options->releaseKey.empty()) {
    return "--release и --release-key задаются вместе";
  }
  if (!options->releaseBase.empty() && !httpsUrl(options->releaseBase)) {
    return "база канала выпусков — адрес https://";
  }
  return "";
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
  chosen.syncBases = options.base;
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
  if (std::optional<manifest> listed = checkManifest(report)) {
    entries = listed->Files.size();
    totals = checkObjects(*listed, report);
  }
  checkUpdate(report);
  if (!options.releaseBase.empty()) checkRelease(report);
  std::cout << report.summary(entries, totals.objects, totals.bytes) << '\n';
  return report.faults() == 0 ? kDone : kFailed;
}

}  // namespace talmor::publish
