#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexilo::test {

// Holds threads until it is opened, once and for all: the way a test makes two things overlap
// without guessing how long the first one takes.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // True when the gate was opened, false when the timeout passed first.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
  }
  bool IsOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace vexilo::test
