#include "client_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/safe_path.h"
#include "core/system_error.h"

namespace talmor::publish {

namespace fs = std::filesystem;

Result<std::vector<ClientFile>> listClientFiles(const std::string& clientFolder) {
  std::vector<ClientFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(clientFolder, ec), end;
  if (ec) return Error("Папка клиента " + clientFolder + " не читается: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& found = it->path();
    const std::string relative = found.lexically_relative(clientFolder).generic_string();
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
    files.push_back({relative, found.string(), (status.st_mode & 0111) != 0});
  }
  if (ec) return Error("Папка клиента " + clientFolder + " не читается: " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace talmor::publish
