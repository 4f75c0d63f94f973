#include "platform/scheduler.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"

namespace vexilo::platform {
namespace {

// The last tick at or before `t`; floored, so that times before 1970 tick too.
int64_t TickAtOrBefore(int64_t t, int64_t period) {
  int64_t rest = t % period;
  return t - (rest < 0 ? rest + period : rest);
}

}  // namespace

Scheduler::Scheduler(const Clock& clock, int64_t period_seconds)
    : clock_(clock), period_(std::max<int64_t>(1, period_seconds)) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Add(std::function<void()> job) {
  if (!job) return;
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

void Scheduler::Start() {
  if (thread_.joinable()) return;
  // Read here rather than on the new thread, so that "after Start()" means after the call.
  int64_t first = TickAtOrBefore(clock_.Now(), period_) + period_;
  thread_ = std::jthread([this, first](std::stop_token stop) { Loop(stop, first); });
}

void Scheduler::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (Run& run : runs_) run.thread.join();
  runs_.clear();
}

void Scheduler::Loop(std::stop_token stop, int64_t next) {
  while (true) {
    int64_t now = clock_.WaitUntil(next, next - period_, stop);
    if (stop.stop_requested()) return;
    if (now >= next) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_) Launch(job);
      }
      // From now, not from the tick that was due: after a sleep or a jump forward the jobs
      // run once, not once for every tick they missed.
      next = TickAtOrBefore(now, period_) + period_;
    } else {
      // Set back: the first tick the clock reaches from here is the next one, and ticks it
      // passes a second time are not a backlog. A clock set exactly onto a tick runs it.
      next = TickAtOrBefore(now - 1, period_) + period_;
    }
    ReapFinishedRuns();
  }
}

void Scheduler::Launch(const std::function<void()>& job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([job, done] {
      // Jobs log their own failures; one that throws must not take the program down.
      try {
        job();
      } catch (...) {
      }
      done->store(true);
    });
    runs_.push_back(Run{std::move(thread), done});
  } catch (const std::system_error&) {
    // No thread to be had: this tick of the job is lost, the next one tries again.
  }
}

void Scheduler::ReapFinishedRuns() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vexilo::platform
