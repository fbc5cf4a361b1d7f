#include "client_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "core/safe_path.h"
#include "core/system_error.h"
#include "core/unicode_case.h"
#include "published_name.h"
#include "sync/manifest.h"

namespace talmor::publish {

namespace fs = std::filesystem;

namespace {

// On a Mac's file system two names that differ only in letter case are one file, and the
// launcher's index keys paths by their lowercase form: such a pair would overwrite each other
// on every pass. A file name that is also, in another case, the folder of another file
// cannot exist there either. `key` gives the form in which such names meet, and `differ`
// says how they differ.
template <typename Key>
Error nameClash(const std::vector<ClientFile>& files, Key key, const std::string& differ) {
  std::map<std::string, const std::string*> byKey;
  for (const ClientFile& file : files) {
    auto [found, added] = byKey.emplace(key(file.path), &file.path);
    if (!added) {
      return Error("Пути " + *found->second + " и " + file.path + " различаются только " +
                   differ + ": на Mac это один файл, переименуй один из них");
    }
  }
  for (const ClientFile& file : files) {
    for (size_t slash = file.path.find('/'); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      auto found = byKey.find(key(file.path.substr(0, slash)));
      if (found != byKey.end()) {
        return Error("Файл " + *found->second + " и папка файла " + file.path +
                     " различаются только " + differ +
                     ": на Mac это одно имя, переименуй одно из них");
      }
    }
  }
  return Error::none();
}

// A Mac's file system also takes the composed and the decomposed form of a letter (NFC and
// NFD, "é" as one character or as "e" and an accent) as the same name: the second of such a
// pair would be fetched again on every pass.
Error caseClash(const std::vector<ClientFile>& files) {
  Error cased = nameClash(files, simpleLowercase, "регистром букв");
  if (cased.failed()) return cased;
  return nameClash(
      files, [](const std::string& path) { return composedForm(simpleLowercase(path)); },
      "нормализацией Юникода (составные и разложенные буквы, NFC и NFD)");
}

}  // namespace

Result<std::vector<ClientFile>> listClientFiles(const std::string& clientFolder) {
  std::vector<ClientFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(clientFolder, ec), end;
  if (ec) return Error("Папка клиента " + clientFolder + " не читается: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& found = it->path();
    const std::string relative = found.lexically_relative(clientFolder).generic_string();
    if (!isUtf8(relative)) {
      return Error("Имя " + shownName(relative) +
                   " не в кодировке UTF-8: лаунчер получил бы файл под другим именем, "
                   "переименуй его");
    }
    struct stat linkStatus;
    if (::lstat(found.c_str(), &linkStatus) != 0) {
      return systemError("lstat", found.string(), errno);
    }
    if (S_ISDIR(linkStatus.st_mode)) continue;

    struct stat status;
    if (::stat(found.c_str(), &status) != 0) {
      return Error("Ссылка " + relative + " никуда не ведёт");
    }
    if (S_ISDIR(status.st_mode)) {
      return Error("Ссылка " + relative + " ведёт на папку: в списке файлов её не передать");
    }
    if (!S_ISREG(status.st_mode)) {
      return Error("Файл " + relative + " не обычный файл: в списке файлов его не передать");
    }
    if (!valid(relative)) {
      return Error("Путь " + relative + " лаунчер не примет: переименуй файл");
    }
    if (status.st_size > kLargestManifestFile) {
      return Error("Файл " + relative + " занимает " + std::to_string(status.st_size) +
                   " байт, а лаунчер примет не больше 8589934592 (8 ГиБ)");
    }
    files.push_back({relative, found.string(), (status.st_mode & 0111) != 0});
  }
  if (ec) return Error("Папка клиента " + clientFolder + " не читается: " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
  Error clash = caseClash(files);
  if (clash.failed()) return clash;
  return files;
}

}  // namespace talmor::publish
