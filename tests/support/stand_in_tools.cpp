/*
 * Writes shell scripts under the names of system tools; when run, each records its descriptors,
 * start time and arguments in files beside itself. The query methods only read those files, so the
 * runs may happen in other processes. The arguments file doubles as the sign that a tool has run.
 */
#include "support/stand_in_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/descriptor_probe.h"
#include "support/temp_dir.h"

namespace talmor::test {

StandInTools::StandInTools(const std::string& folder, const std::vector<std::string>& names)
    : folder_(folder) {
  for (const std::string& name : names) {
    const std::string record = folder_ + "/" + name;
    // Time and arguments go to .part files that are renamed when complete, arguments last. Whoever
    // sees the .args file therefore finds both whole.
    writeTestFile(record, "#!/bin/sh\n" + descriptorProbe(record + ".fds") +
                          "date +%s%N > '" + record + ".time.part'\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                          ".args.part'\n"
                          "mv '" + record + ".time.part' '" + record + ".time'\n"
                          "mv '" + record + ".args.part' '" + record + ".args'\n",
                  0755);
  }
}

std::string StandInTools::searchPath() const {
  const char* path = std::getenv("PATH");
  // The folder comes first, so that its scripts win over the real tools of the same name.
  return folder_ + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> StandInTools::arguments(const std::string& name) const {
  std::vector<std::string> args;
  if (!ran(name)) return args;
  std::istringstream lines(readTestFile(folder_ + "/" + name + ".args"));
  // One line is one argument, so an argument with a line break reads back as several. A run
  // without arguments gives an empty list, as does no run; ran() tells them apart.
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  return args;
}

bool StandInTools::ran(const std::string& name) const {
  return pathExists(folder_ + "/" + name + ".args");
}

bool StandInTools::waitForRun(const std::string& name, int seconds) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The record is looked for before the clock, so even a wait of 0 seconds checks once.
  while (!ran(name)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string StandInTools::descriptors(const std::string& name) const {
  return probedDescriptors(folder_ + "/" + name + ".fds", 0);
}

int64_t StandInTools::startedAtNanos(const std::string& name) const {
  // The script joins seconds and nine-digit nanoseconds: 12 s and 5 ns read as 12000000005. This
  // is the same wall-clock scale as wallNanos(), so the two can be compared.
  return std::strtoll(readTestFile(folder_ + "/" + name + ".time").c_str(), nullptr, 10);
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace talmor::test
