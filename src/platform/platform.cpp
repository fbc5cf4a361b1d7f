/*
 * Keeps the process-wide choice of platform, where null means the system's own, and builds the
 * shared list of browser paths. Installing and removing a replacement each advance the counter, so
 * a cached result can be recognised as stale.
 */
#include "platform/platform.h"

#include <atomic>

namespace talmor {
namespace {

const Platform* active = nullptr;
std::atomic<uint64_t> generation{0};

}  // namespace

const Platform& platform() { return active ? *active : systemPlatform(); }

uint64_t platformGeneration() { return generation.load(); }

// The replacement is referenced, not copied, and must outlive this object. Nested ones must end in
// reverse order, since each restores the pointer it found.
ScopedPlatform::ScopedPlatform(const Platform& replacement) : previous_(active) {
  active = &replacement;
  generation.fetch_add(1);
}

ScopedPlatform::~ScopedPlatform() {
  active = previous_;
  generation.fetch_add(1);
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
