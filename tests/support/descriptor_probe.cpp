/*
 * Shows which descriptors a process holds or passes on, in two ways. A shell probe records what a
 * started program inherited, and probedDescriptors() waits for that record; the other functions
 * read a live process's entries under /proc.
 */
#include "support/descriptor_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace talmor::test {
namespace {

// The error code form does not throw: a descriptor closed between listing and reading gives "?".
std::string linkTarget(const std::string& path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string("?") : target.string();
}

}  // namespace

// The record's path is the argument after the script, so the inner shell sees it as $0; it must
// contain no single quote. Writing to a .part file and renaming it means a waiting reader finds
// either no record or a complete one. Descriptors from 1024 up are not looked at.
std::string descriptorProbe(const std::string& record) {
  // A shell of its own: the script's shell may hold its script open, close-on-exec.
  return "/bin/sh -c 'l=; n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && l=\"$l $n\";"
         " n=$((n + 1)); done; echo \"${l# }\" > \"$0.part\" && mv \"$0.part\" \"$0\"' '" +
         record + "'\n";
}

std::string descriptorProbeScript(const std::string& record, const std::string& then) {
  return "#!/bin/sh\n" + descriptorProbe(record) + then + "\n";
}

std::string probedDescriptors(const std::string& record, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The rename makes existence enough to wait for. The steady clock keeps the limit unaffected by
  // changes to the system time.
  while (!pathExists(record) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = readTestFile(record);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> inheritableDescriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/fdinfo", error)) {
    const std::string name = entry.path().filename().string();
    if (std::stoi(name) <= 2) continue;
    std::ifstream info(entry.path());
    std::string line;
    // -1 means no flags line was read, as when the descriptor has closed meanwhile; such an entry
    // is left out.
    long flags = -1;
    while (std::getline(info, line)) {
      // The kernel prints the flags in octal, so they are parsed in base 8; strtol skips the blank
      // space after the colon.
      if (line.rfind("flags:", 0) == 0) flags = std::strtol(line.c_str() + 6, nullptr, 8);
    }
    if (flags >= 0 && (flags & O_CLOEXEC) == 0) {
      found.push_back(name + " -> " + linkTarget(base + "/fd/" + name));
    }
  }
  return found;
}

int socketCount(pid_t pid) {
  int count = 0;
  const std::string base = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    // The link of a socket reads like "socket:[12345]", so the prefix identifies it.
    if (linkTarget(entry.path().string()).rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

}  // namespace talmor::test
