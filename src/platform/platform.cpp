#include "platform/platform.h"

#include <time.h>

#include <unistd.h>

#include <atomic>
#include <climits>

#include "platform/platform_common.h"

namespace talmor {
namespace {

const Platform* active = nullptr;
std::atomic<uint64_t> generation{0};
std::optional<std::string> startFolder;

}  // namespace

const Platform& platform() { return active ? *active : systemPlatform(); }

uint64_t platformGeneration() { return generation.load(); }

ScopedPlatform::ScopedPlatform(const Platform& replacement) : previous_(active) {
  active = &replacement;
  generation.fetch_add(1);
}

ScopedPlatform::~ScopedPlatform() {
  active = previous_;
  generation.fetch_add(1);
}

void recordStartWorkingFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) != nullptr) {
    startFolder = buffer;
  } else {
    startFolder.reset();
  }
}

std::optional<std::string> recordedStartWorkingFolder() { return startFolder; }

int64_t clockNanos(clockid_t clock) {
  struct timespec now {};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
