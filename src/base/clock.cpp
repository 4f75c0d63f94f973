#include "base/clock.h"

#include <algorithm>
#include <chrono>

namespace vexilo {

int64_t Clock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Clock::Now() const {
  const int64_t ms = NowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

void Clock::Moved() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

int64_t Clock::WaitUntil(int64_t unix_seconds, int64_t earliest, std::stop_token stop) const {
  using std::chrono::system_clock;
  std::unique_lock lock(mutex_);
  while (true) {
    int64_t now = Now();
    if (now >= unix_seconds || now < earliest || stop.stop_requested()) return now;
    // A wait until a wall-clock time oversleeps when the clock is set back meanwhile, hence
    // the one-second cap; a clock that moves only when told notifies instead.
    auto deadline = system_clock::now() + std::chrono::seconds(1);
    if (FollowsSystem()) deadline = std::min(deadline, system_clock::time_point(std::chrono::seconds(unix_seconds)));
    uint64_t seen = generation_;
    changed_.wait_until(lock, stop, deadline, [&] { return generation_ != seen; });
  }
}

}  // namespace vexilo
