#pragma once

#include <string>
#include <vector>

namespace talmor {

/// Runs the launcher for the arguments after the program name and returns the exit status:
/// a command-line mode, or the interface mode when no mode is given. Aborts write their text
/// to standard error and give 2.
int runLauncher(const std::vector<std::string>& args);

}  // namespace talmor
