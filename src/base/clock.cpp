#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexilo::clock {
namespace {

constexpr int64_t kUnset = INT64_MIN;
std::atomic<int64_t> fixed_now{kUnset};

// Waiters sleep on `changed`; SetForTest bumps `generation` under the mutex, so a waiter that
// read the old time before it set its wait cannot miss the change.
std::mutex mutex;
std::condition_variable_any changed;
uint64_t generation = 0;

}  // namespace

int64_t Now() {
  int64_t fixed = fixed_now.load(std::memory_order_relaxed);
  if (fixed != kUnset) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowMs() {
  int64_t fixed = fixed_now.load(std::memory_order_relaxed);
  if (fixed != kUnset) return fixed * 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetForTest(std::optional<int64_t> unix_seconds) {
  fixed_now.store(unix_seconds.value_or(kUnset), std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex);
    ++generation;
  }
  changed.notify_all();
}

int64_t WaitUntil(int64_t unix_seconds, int64_t earliest, std::stop_token stop) {
  using std::chrono::system_clock;
  std::unique_lock lock(mutex);
  while (true) {
    int64_t now = Now();
    if (now >= unix_seconds || now < earliest || stop.stop_requested()) return now;
    // A wait until a wall-clock time oversleeps when the clock is set back meanwhile, hence
    // the one-second cap; the fixed clock only moves through SetForTest, which notifies.
    auto deadline = system_clock::now() + std::chrono::seconds(1);
    if (fixed_now.load(std::memory_order_relaxed) == kUnset) {
      deadline = std::min(deadline, system_clock::time_point(std::chrono::seconds(unix_seconds)));
    }
    uint64_t seen = generation;
    changed.wait_until(lock, stop, deadline, [&] { return generation != seen; });
  }
}

}  // namespace vexilo::clock
