// talmor-publish: fills the folders that the mirrors and the signed release channel serve. One
// subcommand per job; each lives in a file of its own and is listed here.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* usage;
};

const Subcommand kSubcommands[] = {
    {"check", talmor::publish::checkCommand, talmor::publish::kCheckUsage},
    {"client", talmor::publish::clientCommand, talmor::publish::kClientUsage},
    {"keygen", talmor::publish::keygenCommand, talmor::publish::kKeygenUsage},
    {"prune", talmor::publish::pruneCommand, talmor::publish::kPruneUsage},
    {"release", talmor::publish::releaseCommand, talmor::publish::kReleaseUsage},
    {"sign", talmor::publish::signCommand, talmor::publish::kSignUsage},
    {"update", talmor::publish::updateCommand, talmor::publish::kUpdateUsage},
};

int usage() {
  std::cerr << "Использование: talmor-publish <команда> ...\n";
  for (const Subcommand& command : kSubcommands) std::cerr << "  " << command.usage << '\n';
  return talmor::publish::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string name = argv[1];
  for (const Subcommand& command : kSubcommands) {
    if (name == command.name) return command.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return usage();
}
