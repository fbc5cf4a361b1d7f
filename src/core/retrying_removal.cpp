#include "core/retrying_removal.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace talmor {
namespace {

constexpr int kRemoveAttempts = 20;
constexpr auto kRemovePause = std::chrono::milliseconds(500);

// One removal attempt; true when the path is gone afterwards, removed now or missing already.
bool removedOrMissing(const std::string& path, bool wholeTree) {
  std::error_code ec;
  if (wholeTree) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  return !ec || ec == std::errc::no_such_file_or_directory;
}

}  // namespace

void removeLater(const std::string& path, bool wholeTree) {
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    if (removedOrMissing(path, wholeTree)) return;
    if (attempt < kRemoveAttempts) std::this_thread::sleep_for(kRemovePause);
  }
}

}  // namespace talmor
