#pragma once

#include <string>
#include <vector>

namespace talmor::publish {

/// Exit statuses of every subcommand.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

/// `client <client folder> <output folder> [--keep <path>]... [--manifest-name <name>]
/// [--version <n>]`: publishes a game client as a mirror's file tree.
int clientCommand(const std::vector<std::string>& args);
extern const char kClientUsage[];

/// `update <Talmor.app> <output folder> --version <n>`: publishes a launcher bundle for the
/// update mirrors as updates/Talmor-macOS.zip and updates/ready.json.
int updateCommand(const std::vector<std::string>& args);
extern const char kUpdateUsage[];

}  // namespace talmor::publish
