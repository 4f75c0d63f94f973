#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vexilo {

// The time every operation that stamps or compares times asks: the system clock, unless the
// owner of the running client was given another (a test fixes "now" with one).
class Clock {
 public:
  virtual ~Clock() = default;

  // Current time in Unix milliseconds.
  virtual int64_t NowMs() const;
  // The same in Unix seconds.
  int64_t Now() const;

  // Blocks until Now() reaches `unix_seconds` and returns Now(). Returns early, with the time
  // it finds, when `stop` is requested or the clock is set back before `earliest`. The system
  // clock is looked at again at least once a second, so a change to it is noticed.
  int64_t WaitUntil(int64_t unix_seconds, int64_t earliest, std::stop_token stop) const;

 protected:
  // A clock that moves only when told calls this after each move: the waiters look again.
  void Moved();
  // False for a clock that moves only when told: a wait then ends at its notice, not at a
  // wall-clock deadline.
  virtual bool FollowsSystem() const { return true; }

 private:
  // Waiters sleep on `changed_`; Moved bumps `generation_` under the mutex, so a waiter that
  // read the old time before it set its wait cannot miss the change.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  uint64_t generation_ = 0;
};

}  // namespace vexilo
