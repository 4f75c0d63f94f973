#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexilo {

// A count of things under way that others wait to see reach zero: the running workers of one
// job (a run ends only when no worker of its job runs any more, its own or an overlapping
// run's), the runs a client started, the writers waiting for the database's lock.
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
