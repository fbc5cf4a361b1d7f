/*
 * Turns the path of a client executable into its start command, once the file's name and the
 * folders beside it have passed.
 */
#include "client/game_command.h"

#include "client/folder_match.h"
#include "client/server_status.h"
#include "core/file_system.h"
#include "core/settings.h"

namespace talmor {
namespace {

// Folds A to Z by hand, whatever the locale: "MAIN" passes, "main.exe" fails on its length.
bool namedMain(const std::string& path) {
  std::string name = baseName(path);
  if (name.size() != 4) return false;
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name == "main";
}

}  // namespace

Result<Command> gameCommand(const std::string& executable) {
  if (!namedMain(executable)) return Error("Несовместимый клиент. Требуется DaZedi для macOS");
  std::string folder = parentFolder(executable);
  for (const char* content : {"Data", "fonts"}) {
    // "*" fits hidden names too, so a single entry of any kind is enough.
    if (!folderHasMatch(joinPath(folder, content), "*")) {
      return Error(std::string("Неполный клиент: отсутствует содержимое ") + content);
    }
  }
  Command command;
  command.program = executable;
  command.args = {executable, "connect", "/u" + settings().serverIP,
                  "/p" + std::to_string(kGameServerPort)};
  return command;
}

}  // namespace talmor
