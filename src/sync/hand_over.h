#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace talmor {

/// An unbuffered hand-over from one giving task to any number of taking tasks: give() returns
/// only once a taker has the item, so nothing waits in between. Its lock is held only inside
/// these calls and never while the caller holds another lock of its own.
template <typename T>
class HandOver {
 public:
  /// Waits until one taker has taken `item`. Must not be called after close().
  void give(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    offered_ = std::move(item);
    offeredChanged_.notify_one();
    takenChanged_.wait(lock, [this] { return !offered_.has_value(); });
  }

  /// Waits for the next item; nothing once close() has been called and no item is on offer.
  std::optional<T> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    offeredChanged_.wait(lock, [this] { return offered_.has_value() || closed_; });
    if (!offered_) return std::nullopt;
    std::optional<T> item = std::move(offered_);
    offered_.reset();
    takenChanged_.notify_one();
    return item;
  }

  /// Ends the hand-over: every waiting and later take() gets nothing.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    offeredChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable offeredChanged_;  // takers wait here
  std::condition_variable takenChanged_;    // the giver waits here
  std::optional<T> offered_;
  bool closed_ = false;
};

}  // namespace talmor
