#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace talmor {

/// What the page shows: a line of text and a percentage (-1: no bar).
struct ProgressText {
  std::string text;
  int64_t percent = -1;
};

/// The process-wide progress record. Every operation is one short step under the progress lock,
/// which is always the innermost lock: nothing calls out while holding it.
class ProgressState {
 public:
  void setPhase(const std::string& text);
  void beginTransfer(const std::string& phase, int64_t totalBytes, int64_t totalFiles);
  /// As above, with the transfer's start given (for tests that fix the clock).
  void beginTransfer(const std::string& phase, int64_t totalBytes, int64_t totalFiles,
                     std::chrono::steady_clock::time_point now);
  void setFileCounts(int64_t done, int64_t total);
  void setDoneFiles(int64_t done);
  /// Bytes of the transfer that will not be received after all (negative: that will be after
  /// all): a file built from pieces already on the disk is expected only for the rest, so that
  /// the speed and the time left speak of the network alone. The total never falls below the
  /// bytes received, nor to 0 from above it.
  void changeExpected(int64_t bytes);
  /// progressWriter: counts `size` more bytes received. Never fails, never allocates.
  void write(size_t size);
  void clearCounters();
  void finishPass();
  ProgressText progressText() const;
  /// As above, with the current time given (for tests that fix the clock).
  ProgressText progressText(std::chrono::steady_clock::time_point now) const;

 private:
  void zeroCounters();  // REQUIRES: mutex_ held
  mutable std::mutex mutex_;
  std::string phase_;
  int64_t doneBytes_ = 0;
  int64_t totalBytes_ = 0;
  int64_t doneFiles_ = 0;
  int64_t totalFiles_ = 0;
  std::chrono::steady_clock::time_point startedAt_{};
};

ProgressState& progressState();

/// `seconds` as the user reads a remaining time: "0s", "45s", "1m0s", "1h2m5s". Negative
/// values read as "0s".
std::string durationText(int64_t seconds);

}  // namespace talmor
