#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vexilo::platform {

// A six-field schedule, seconds first: second minute hour day-of-month month day-of-week.
// Each field takes `*`, a number, a range `a-b`, a step `*/n`, `a-b/n` or `a/n` (a to the
// field's end), and comma-separated lists of these. Day of week runs 0-7, 0 and 7 both Sunday.
// As in classic cron, when both day fields are restricted a day matching either one is due;
// a day field counts as unrestricted only when it is `*` (or `*/1`).
class CronExpression {
 public:
  static Result<CronExpression> Parse(std::string_view text);

  // The first second strictly after `after` whose local time matches. Every second is looked
  // at in the order the clock passes it, so a local time that a daylight-saving change skips
  // never fires, and one that it repeats fires at each occurrence. Returns -1 only when
  // nothing matches within the next ten years, which a parsed expression rules out.
  std::time_t Next(std::time_t after) const;

 private:
  CronExpression() = default;
  bool DayMatches(const std::tm& local) const;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1-31
  std::bitset<13> months_;         // 1-12
  std::bitset<7> days_of_week_;    // 0-6, Sunday 0
  bool day_of_month_any_ = false;
  bool day_of_week_any_ = false;
};

// Runs jobs on their schedules, in local time, from a thread of its own. At every due second
// each due job starts on a thread of its own, so runs of one job may overlap; nothing is
// skipped because an earlier run still goes on. Ticks missed while the machine slept or the
// clock jumped forward are run once, not once per missed second.
//
// Run threads are joined, not detached: Stop() (and the destructor) stops ticking at once and
// then waits for the runs in progress, so a job may safely use what outlives the scheduler.
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Jobs may be added before or after Start(); the first run is at the first matching second
  // after the job was added, never at once.
  Error Add(std::string_view expression, std::function<void()> job);
  void Start();
  void Stop();

 private:
  struct Job {
    CronExpression expression;
    std::function<void()> run;
    std::time_t next;
  };
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Loop();
  void Launch(const std::function<void()>& job);
  void ReapFinishedRuns();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;
  std::list<Run> runs_;  // touched by the ticking thread and by Stop() after joining it
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vexilo::platform
