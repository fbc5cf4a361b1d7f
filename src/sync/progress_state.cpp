// Placeholder until the progress record lands: keeps the phase only.
#include "sync/progress_state.h"

namespace talmor {

void ProgressState::setPhase(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = text;
}
void ProgressState::beginTransfer(const std::string& phase, int64_t, int64_t) { setPhase(phase); }
void ProgressState::setFileCounts(int64_t, int64_t) {}
void ProgressState::setDoneFiles(int64_t) {}
void ProgressState::write(size_t) {}
void ProgressState::clearCounters() {}
void ProgressState::finishPass() { setPhase("Запуск игры"); }
ProgressText ProgressState::progressText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {phase_, -1};
}

ProgressState& progressState() {
  static ProgressState state;
  return state;
}

}  // namespace talmor
