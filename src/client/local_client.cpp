#include "client/local_client.h"

#include "client/check_arch.h"
#include "client/client_folder.h"
#include "client/game_command.h"
#include "core/digest.h"
#include "core/file_system.h"

namespace talmor {
namespace {

constexpr char kClientFolder[] = "DaZedi";
constexpr char kApprovedFile[] = "approved.sha256";
// The approved file holds one digest text; anything this long cannot be one, and is never
// held in memory in full.
constexpr size_t kApprovedLimit = 64 * 1024;

std::string trimWhiteSpace(const std::string& text) {
  const char* space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The executable's digest must equal the one the last synchronisation approved. Both the file
// and the executable are always read, whichever fails.
bool approved(const std::string& root, const std::string& executable) {
  Result<std::string> text = readFile(joinPath(root, kApprovedFile), kApprovedLimit + 1);
  FileDigest digest = sum(executable);
  if (!text.ok() || text.value().size() > kApprovedLimit || digest.error.failed()) return false;
  return trimWhiteSpace(text.value()) == digest.digest;
}

}  // namespace

Result<Command> localClient(const std::string& root) {
  const std::string clientFolder = joinPath(root, kClientFolder);
  Error present = checkClientPresent(clientFolder);
  if (present.failed()) return present;
  const std::string executable = clientExecutable(clientFolder);
  if (!approved(root, executable)) {
    return Error("Клиент не подтверждён или изменён. Запуск отменён.");
  }
  Error machine = checkArch(executable);
  if (machine.failed()) return machine;
  const std::string workingFolder = parentFolder(executable);
  Error data = checkGameData(workingFolder);
  if (data.failed()) return data;
  Result<Command> command = gameCommand(executable);
  if (!command.ok()) return command;
  command.value().workingFolder = workingFolder;
  return command;
}

}  // namespace talmor
