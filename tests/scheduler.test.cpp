#include "platform/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/gate.h"
#include "support/test_database.h"
#include "support/sandbox.h"

namespace vexilo::platform {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinute = 1718445600;  // 2024-06-15 10:00:00 UTC, a :00 second

// Long enough for a scheduler that wrongly ticks to show it on an idle machine.
constexpr auto kQuiet = 200ms;

class SchedulerOnTestClock : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(kMinute + 29); }

  test::TestClock clock_;
};

// True when `runs` reaches `expected` and then stays there for a moment.
bool SettlesAt(const std::atomic<int>& runs, int expected) {
  test::WaitFor([&] { return runs >= expected; }, 5s);
  return !test::WaitFor([&] { return runs != expected; }, kQuiet) && runs == expected;
}

TEST_F(SchedulerOnTestClock, EachJobRunsOnceAtEveryTickTheClockReaches) {
  std::atomic<int> folder{0};
  std::atomic<int> url{0};
  Scheduler scheduler(clock_);
  scheduler.Add([&] { ++folder; });
  // A job that throws must neither end the program nor stop the others.
  scheduler.Add([] { throw std::runtime_error("job failed"); });
  scheduler.Add([&] { ++url; });
  scheduler.Start();
  EXPECT_TRUE(SettlesAt(folder, 0)) << "ran at start";

  struct Step {
    int64_t now;
    int runs_after;  // total runs of each job once the clock shows `now`
    const char* what;
  };
  const Step steps[] = {
      {kMinute + 30, 1, ":30 is a tick"},
      {kMinute + 31, 1, "between ticks"},
      {kMinute + 45, 1, "between ticks"},
      {kMinute + 59, 1, "between ticks"},
      {kMinute + 60, 2, ":00 is a tick"},
      {kMinute + 60 + 600 + 7, 3, "twenty missed ticks run once"},
      {kMinute + 60 + 600 + 29, 3, "no backlog after the jump"},
      {kMinute + 60 + 600 + 30, 4, "ticking goes on from the jump"},
      {kMinute + 10, 4, "set back between ticks: nothing runs"},
      {kMinute + 29, 4, "ticks passed before are no backlog"},
      {kMinute + 30, 5, "the next tick after the set-back runs"},
      {kMinute, 6, "set back exactly onto a tick: it runs"},
      {kMinute + 1, 6, "between ticks"},
  };
  for (const Step& step : steps) {
    clock_.Set(step.now);
    EXPECT_TRUE(SettlesAt(folder, step.runs_after)) << step.what << ": " << folder;
    // Both jobs start at the same tick, so the folder job's quiet moment covers this one too.
    test::WaitFor([&] { return url >= step.runs_after; }, 5s);
    EXPECT_EQ(url, step.runs_after) << step.what;
  }
}

TEST_F(SchedulerOnTestClock, RunsOfOneJobOverlapAndStopWaitsForThem) {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> ended_after_stop_returned{0};
  test::Gate release;
  Scheduler scheduler(clock_);
  scheduler.Add([&] {
    ++started;
    ++running;
    release.Wait(10s);
    if (stop_returned) ++ended_after_stop_returned;
    --running;
  });
  scheduler.Start();
  clock_.Set(kMinute + 30);
  ASSERT_TRUE(test::WaitFor([&] { return running == 1; }, 5s));
  // The first run is held, and the next tick starts another beside it, on time.
  clock_.Set(kMinute + 60);
  EXPECT_TRUE(test::WaitFor([&] { return running == 2; }, 5s)) << running;

  std::thread stopper([&] {
    scheduler.Stop();
    stop_returned = true;
  });
  EXPECT_FALSE(test::WaitFor([&] { return stop_returned.load(); }, 300ms))
      << "Stop returned while runs were held";
  // Ticking stopped at once, before the runs ended.
  clock_.Set(kMinute + 90);
  EXPECT_FALSE(test::WaitFor([&] { return started > 2; }, kQuiet)) << started;
  release.Open();
  stopper.join();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ended_after_stop_returned, 0);
  EXPECT_EQ(started, 2);
}

TEST_F(SchedulerOnTestClock, StopReturnsPromptlyWhenIdle) {
  Scheduler never_started(clock_);
  never_started.Stop();

  std::atomic<int> runs{0};
  Scheduler scheduler(clock_);
  scheduler.Add([&] { ++runs; });
  scheduler.Start();
  // After a run the scheduler is back waiting for the next tick, which Stop must cut short.
  clock_.Set(kMinute + 30);
  ASSERT_TRUE(test::WaitFor([&] { return runs == 1; }, 5s));
  auto before = std::chrono::steady_clock::now();
  scheduler.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
  scheduler.Stop();
}

// The system clock's own path: no test clock, a two-second period so the test is short.
TEST(Scheduler, OnTheSystemClockRunsAtTheFirstTickAfterStart) {
  std::mutex mutex;
  std::vector<int64_t> fired;
  const Clock clock;
  Scheduler scheduler(clock, 2);
  scheduler.Add([&] {
    std::lock_guard lock(mutex);
    fired.push_back(clock.Now());
  });
  int64_t started = clock.Now();
  scheduler.Start();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return fired.size() >= 2;
      },
      6s));
  scheduler.Stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(fired.size(), 2u);
  EXPECT_EQ(fired[0] % 2, 0) << fired[0];
  EXPECT_GT(fired[0], started);
  EXPECT_LE(fired[0], started + 2);
  EXPECT_EQ(fired[1], fired[0] + 2);
}

}  // namespace
}  // namespace vexilo::platform
