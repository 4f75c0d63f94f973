#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace vexilo::platform {

// Runs its jobs at every tick of its clock: each Unix second divisible by the period. For
// a period of 30 those are the seconds :00 and :30 of every minute in any time zone whose
// offset is whole minutes, which all zones in use today are.
//
// At every tick each job starts on a thread of its own, so runs of one job may overlap;
// nothing is skipped or delayed because an earlier run still goes on. The first run is at
// the first tick after Start(), never at once. Ticks missed while the machine slept or the
// clock jumped forward are run once, not once per missed tick. A clock set back runs nothing
// until it reaches the next tick again.
//
// Run threads are joined, not detached: Stop() (and the destructor) stops ticking at once and
// then waits for the runs in progress, so a job may safely use what outlives the scheduler.
class Scheduler {
 public:
  // The clock must outlive the scheduler.
  explicit Scheduler(const Clock& clock, int64_t period_seconds = 30);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Jobs may be added before or after Start(). An empty job is ignored.
  void Add(std::function<void()> job);
  void Start();
  void Stop();

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Loop(std::stop_token stop, int64_t next);
  void Launch(const std::function<void()>& job);
  void ReapFinishedRuns();

  const Clock& clock_;
  const int64_t period_;
  std::mutex mutex_;  // guards jobs_
  std::vector<std::function<void()>> jobs_;
  std::list<Run> runs_;  // touched by the ticking thread and by Stop() after joining it
  std::jthread thread_;
};

}  // namespace vexilo::platform
