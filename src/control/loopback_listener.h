#pragma once

#include <atomic>
#include <functional>

#include "core/error.h"

namespace talmor {

/// A TCP listener on 127.0.0.1 whose connections are each served by a task of their own, so
/// that a request may take hours (a game run) while others are answered.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  /// Opens the listener at a port the system chooses. The port on success; the system's error
  /// otherwise.
  Result<int> open();

  /// Accepts connections until close() and hands each accepted socket to `serve` on a task of
  /// its own; `serve` owns the socket. The error when accepting fails for good; none after
  /// close(). Returns only once every task it started has ended.
  Error acceptEach(const std::function<void(int sock)>& serve);

  /// Closes the listener; may be called from any task, also before acceptEach() has started.
  void close();

  bool closed() const { return fd_.load() < 0; }

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace talmor
