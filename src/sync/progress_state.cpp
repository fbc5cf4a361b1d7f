/*
 * Keeps one mutex-guarded record of a pass and turns it into the text and percentage to show. A
 * transfer starts with its totals and a start time, received bytes are added as they come, and the
 * percentage, speed and remaining time are worked out only when the text is asked for. A byte
 * total above 0 selects the transfer text; otherwise file counts show during the checking phase
 * alone, and any other phase stands by itself. Starting a transfer resets the counters, so it has
 * to come before its bytes are counted.
 */
#include "sync/progress_state.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace talmor {
namespace {

// progressText() compares the phase with this text, so it must equal what syncClient passes to
// setPhase(), or the file counts and their bar disappear.
constexpr char kCheckingPhase[] = "Проверка файлов игры";
constexpr double kBytesPerMegabyte = 1e6;
constexpr double kSpeedAfterSeconds = 2;
// The longest remaining time shown: what a signed 64-bit count of nanoseconds holds, in whole
// seconds (about 292 years). A transfer that has barely started may project far more.
constexpr double kLongestRemainingSeconds = 9223372036.0;

// `total` must not be 0; the callers check that it is above 0. The division cuts off: 2 of 3 gives
// 66.
int64_t percentOf(int64_t done, int64_t total) {
  // 128 bits, so that done × 100 cannot overflow for any byte count.
  return static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
}

// The first snprintf only measures; the second writes, its extra byte being the string's own
// terminator. A formatting error gives an empty string.
std::string formatted(const char* format, auto... values) {
  const int length = std::snprintf(nullptr, 0, format, values...);
  if (length <= 0) return {};
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

// Needs `doneBytes` and `elapsed` above 0. For example, 25 MB of 100 MB in 5 s is 5 MB/s, which
// leaves 15 s.
int64_t remainingSeconds(int64_t doneBytes, int64_t totalBytes, double elapsed) {
  const double speed = static_cast<double>(doneBytes) / elapsed;
  const double remaining = static_cast<double>(totalBytes - doneBytes) / speed;
  if (!(remaining > 0)) return 0;  // more bytes arrived than announced: nothing is left
  // Checked before the cast, since converting a double that int64_t cannot hold is undefined.
  if (remaining >= kLongestRemainingSeconds) return static_cast<int64_t>(kLongestRemainingSeconds);
  return static_cast<int64_t>(remaining);  // cut toward zero
}

}  // namespace

std::string durationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds / 60 % 60;
  const int64_t rest = seconds % 60;
  if (hours > 0) return formatted("%" PRId64 "h%" PRId64 "m%" PRId64 "s", hours, minutes, rest);
  if (minutes > 0) return formatted("%" PRId64 "m%" PRId64 "s", minutes, rest);
  return formatted("%" PRId64 "s", rest);
}

void ProgressState::changeExpected(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a running byte total there is nothing to adjust, and raising it from 0 would switch
  // progressText() to the transfer text.
  if (totalBytes_ <= 0) return;
  // `bytes` is added, so a negative value lowers the total: 100 with -50 and 80 already received
  // becomes 80.
  totalBytes_ = std::max<int64_t>({totalBytes_ + bytes, doneBytes_, 1});
}

void ProgressState::setPhase(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = text;
}

void ProgressState::beginTransfer(const std::string& phase, int64_t totalBytes,
                                  int64_t totalFiles) {
  beginTransfer(phase, totalBytes, totalFiles, std::chrono::steady_clock::now());
}

void ProgressState::beginTransfer(const std::string& phase, int64_t totalBytes,
                                  int64_t totalFiles, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = phase;
  totalBytes_ = totalBytes;
  totalFiles_ = totalFiles;
  doneBytes_ = 0;
  doneFiles_ = 0;
  startedAt_ = now;
}

void ProgressState::setFileCounts(int64_t done, int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  doneFiles_ = done;
  totalFiles_ = total;
}

void ProgressState::setDoneFiles(int64_t done) {
  std::lock_guard<std::mutex> lock(mutex_);
  doneFiles_ = done;
}

void ProgressState::write(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  doneBytes_ += static_cast<int64_t>(size);
}

// Takes no lock itself: both callers already hold the mutex, which is not recursive.
void ProgressState::zeroCounters() {
  doneBytes_ = 0;
  totalBytes_ = 0;
  doneFiles_ = 0;
  totalFiles_ = 0;
}

void ProgressState::clearCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  zeroCounters();
}

void ProgressState::finishPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  zeroCounters();
  phase_ = "Запуск игры";
}

ProgressText ProgressState::progressText() const {
  return progressText(std::chrono::steady_clock::now());
}

ProgressText ProgressState::progressText(std::chrono::steady_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (totalBytes_ > 0) {
    const int64_t percent = percentOf(doneBytes_, totalBytes_);
    // %.0f rounds an exact half to the even neighbour, as the page's figures require.
    std::string text = phase_ + formatted(": %.0f из %.0f МБ (%" PRId64 "%%), файлов %" PRId64
                                          " из %" PRId64,
                                          static_cast<double>(doneBytes_) / kBytesPerMegabyte,
                                          static_cast<double>(totalBytes_) / kBytesPerMegabyte,
                                          percent, doneFiles_, totalFiles_);
    const double elapsed = std::chrono::duration<double>(now - startedAt_).count();
    // Besides skipping the unsteady first seconds, this keeps the speed above 0, by which
    // remainingSeconds() divides.
    if (elapsed > kSpeedAfterSeconds && doneBytes_ > 0) {
      const double speed = static_cast<double>(doneBytes_) / elapsed;
      text += formatted(" · %.1f МБ/с · осталось ", speed / kBytesPerMegabyte);
      text += durationText(remainingSeconds(doneBytes_, totalBytes_, elapsed));
    }
    return {std::move(text), percent};
  }
  if (totalFiles_ > 0 && phase_ == kCheckingPhase) {
    return {phase_ + formatted(": %" PRId64 " из %" PRId64, doneFiles_, totalFiles_),
            percentOf(doneFiles_, totalFiles_)};
  }
  return {phase_, -1};
}

ProgressState& progressState() {
  // Built at the first call; the language makes that initialization safe when several threads
  // arrive together.
  static ProgressState state;
  return state;
}

}  // namespace talmor
