/*
 * Changes and tests the count under one mutex, so no waiter misses the wake-up.
 */
#include "base/wait_counter.h"

namespace vexilo {

void WaitCounter::Add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void WaitCounter::Done() {
  std::lock_guard lock(mutex_);
  // Only the step from 1 to 0 wakes waiters, so each Add needs one Done.
  if (--count_ == 0) zero_.notify_all();
}

void WaitCounter::WaitForZero() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool WaitCounter::WaitForZeroFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return zero_.wait_for(lock, limit, [this] { return count_ == 0; });
}

int WaitCounter::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace vexilo
