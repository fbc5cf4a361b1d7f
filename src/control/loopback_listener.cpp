#include "control/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "control/detached_task.h"
#include "core/system_error.h"
#include "platform/private_socket.h"

namespace talmor {
namespace {

// One task per connection, in place of a fixed pool, whose threads a few long-running requests
// could all hold. waitForAll() returns once every task has ended.
class TaskPerConnection {
 public:
  void start(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(tasks_->mutex);
      ++tasks_->running;
    }
    auto serve = [tasks = tasks_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(tasks->mutex);
      if (--tasks->running == 0) tasks->ended.notify_all();
    };
    // Without a new thread the connection is served here; accepting waits until it ends.
    if (!startTask(serve)) serve();
  }

  void waitForAll() {
    std::unique_lock<std::mutex> lock(tasks_->mutex);
    tasks_->ended.wait(lock, [this] { return tasks_->running == 0; });
  }

 private:
  struct Tasks {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

// Failures of accept that concern one connection, or a shortage that passes.
bool acceptCanGoOn(int error) {
  return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EMFILE ||
         error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool isShortage(int error) { return error != EINTR && error != ECONNABORTED && error != EPROTO; }

}  // namespace

LoopbackListener::~LoopbackListener() { close(); }

// The listener and every accepted connection are close-on-exec, so that no program the
// launcher starts inherits one. No SO_REUSEADDR or SO_REUSEPORT: no other program may bind a
// second listener to our port. The queue is as long as the system allows: connections beyond
// a short one that arrive at once (a page opening several, or another local program flooding
// the port) would be dropped and retried only a second or more later, the page's own among
// them.
Result<int> LoopbackListener::open() {
  int listener = openPrivateSocket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return systemError("listen tcp", "127.0.0.1:0", errno);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(listener);
    return systemError("listen tcp", "127.0.0.1:0", error);
  }
  fd_ = listener;
  return static_cast<int>(ntohs(address.sin_port));
}

Error LoopbackListener::acceptEach(const std::function<void(int sock)>& serve) {
  TaskPerConnection tasks;
  Error failed;
  for (;;) {
    int listener = fd_.load();
    if (listener < 0) break;
    int sock = acceptPrivateConnection(listener);
    if (sock >= 0) {
      tasks.start([&serve, sock] { serve(sock); });
      continue;
    }
    int error = errno;
    if (closed()) break;
    if (acceptCanGoOn(error)) {
      if (isShortage(error)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failed = systemError("accept tcp", "127.0.0.1", error);
    close();
    break;
  }
  tasks.waitForAll();
  return failed;
}

void LoopbackListener::close() {
  int listener = fd_.exchange(-1);
  if (listener >= 0) {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
  }
}

}  // namespace talmor
