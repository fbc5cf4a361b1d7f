/*
 * Decides whether a client folder can be launched by running checks in a fixed order and passing
 * on the first failure. Game data is looked for beside the executable inside the bundle, not at
 * the top of the client folder.
 */
#include "client/client_folder.h"

#include "client/check_arch.h"
#include "client/folder_match.h"
#include "client/game_command.h"
#include "core/file_system.h"

namespace talmor {
namespace {

struct DataPattern {
  const char* folder;
  const char* name;
};
constexpr DataPattern kDataPatterns[] = {
    {"Data/Local/Eng", "*.bmd"}, {"Data/World1", "*"}, {"fonts", "*.ttf"}};

}  // namespace

std::string clientExecutable(const std::string& clientFolder) {
  return joinPath(clientFolder, kClientExecutable);
}

Error checkClientPresent(const std::string& clientFolder) {
  if (statFollow(clientExecutable(clientFolder)).ok()) return Error::none();
  return Error("Нужен комплект DaZedi для macOS с Data и fonts в " + clientFolder);
}

Error checkGameData(const std::string& workingFolder) {
  for (const DataPattern& pattern : kDataPatterns) {
    if (!folderHasMatch(joinPath(workingFolder, pattern.folder), pattern.name)) {
      return Error(std::string("Не хватает игровых данных: ") + pattern.folder + "/" +
                   pattern.name);
    }
  }
  return Error::none();
}

Error checkClientFolder(const std::string& clientFolder) {
  Error present = checkClientPresent(clientFolder);
  if (present.failed()) return present;
  const std::string executable = clientExecutable(clientFolder);
  // The processor half of checkArch only, so the result does not depend on the macOS version of
  // this machine.
  Error machine = checkCpuType(executable);
  if (machine.failed()) return machine;
  Error data = checkGameData(parentFolder(executable));
  if (data.failed()) return data;
  // The command is built only to learn whether it can be; it is dropped and its error kept.
  return gameCommand(executable).error();
}

}  // namespace talmor
