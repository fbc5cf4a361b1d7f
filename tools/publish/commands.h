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

}  // namespace talmor::publish
