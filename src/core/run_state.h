#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace talmor {

/// What the leading switches of the command line said, and what is left after them.
struct LaunchOptions {
  bool updated = false;           // "--updated": this process was started by a relaunch
  std::string movedPath;          // "--moved=<path>": the first copy left behind
  std::vector<std::string> rest;  // the arguments after the switches; rest[0] is the mode
};

/// Takes the leading "--updated" and "--moved=" switches off `args` (without the program name).
LaunchOptions parseLaunchOptions(const std::vector<std::string>& args);

/// Process-wide values set once at start, before any task runs, and only read afterwards.
struct RunState {
  std::chrono::system_clock::time_point startWall;
  bool updated = false;
  std::string movedPath;
};

/// Takes the start time. Called first thing in main; tests may call it again.
void recordStartTime();
const RunState& runState();
void setLaunchFlags(bool updated, const std::string& movedPath);

}  // namespace talmor
