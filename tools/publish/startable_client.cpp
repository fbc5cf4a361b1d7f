#include "startable_client.h"

#include <sys/stat.h>

#include <filesystem>

#include "client/client_folder.h"
#include "core/file_system.h"

namespace talmor::publish {
namespace {

constexpr char kRefused[] = "Лаунчер не запустит клиент: ";

// The folder below `clientFolder` that holds a client, when the operator named its parent.
std::string clientOneLevelDown(const std::string& clientFolder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(clientFolder, ec)) {
    const std::string inner = entry.path().string();
    if (checkClientPresent(inner).ok()) return inner;
  }
  return "";
}

}  // namespace

Error checkStartableClient(const std::string& clientFolder) {
  Error refused = checkClientFolder(clientFolder);
  if (refused.failed()) {
    std::string text = kRefused + refused.text();
    if (checkClientPresent(clientFolder).failed()) {
      const std::string inner = clientOneLevelDown(clientFolder);
      if (!inner.empty()) text += " (клиент лежит в " + inner + ": укажи эту папку)";
    }
    return Error(text);
  }
  // The launcher writes a file without "x" in the manifest with mode 0600, and the system then
  // refuses to start it.
  Result<struct stat> status = statFollow(clientExecutable(clientFolder));
  if (!status.ok()) return status.error();
  if ((status.value().st_mode & 0111) == 0) {
    return Error(std::string(kClientExecutable) +
                 " без права на запуск (chmod +x): лаунчеры запишут его без этого права, и "
                 "игра не запустится");
  }
  return Error::none();
}

}  // namespace talmor::publish
