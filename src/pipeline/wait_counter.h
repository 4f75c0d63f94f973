#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexilo {

// The running workers of one job, shared by all its runs: a run ends only when no worker of
// its job runs any more, its own or an overlapping run's.
class WaitCounter {
 public:
  void Add();
  void Done();
  void WaitForZero();
  // The same, for at most `limit`; true when the count reached 0.
  bool WaitForZeroFor(std::chrono::milliseconds limit);
  int count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace vexilo
