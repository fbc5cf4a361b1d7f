#include "platform/platform.h"

#include <unistd.h>

#include <climits>

namespace talmor {
namespace {

const Platform* active = nullptr;
std::optional<std::string> startFolder;

}  // namespace

const Platform& platform() { return active ? *active : systemPlatform(); }

ScopedPlatform::ScopedPlatform(const Platform& replacement) : previous_(active) {
  active = &replacement;
}

ScopedPlatform::~ScopedPlatform() { active = previous_; }

void recordStartWorkingFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) != nullptr) {
    startFolder = buffer;
  } else {
    startFolder.reset();
  }
}

std::optional<std::string> recordedStartWorkingFolder() { return startFolder; }

const std::vector<std::string>& browserNames() {
  static const std::vector<std::string> names = {"Google Chrome", "Microsoft Edge",
                                                 "Brave Browser", "Chromium"};
  return names;
}

std::vector<std::string> appBundleBrowserPaths(const std::string& home) {
  std::vector<std::string> paths;
  for (const std::string& name : browserNames()) {
    for (const std::string& folder : {std::string("/Applications"), home + "/Applications"}) {
      paths.push_back(folder + "/" + name + ".app/Contents/MacOS/" + name);
    }
  }
  return paths;
}

}  // namespace talmor
