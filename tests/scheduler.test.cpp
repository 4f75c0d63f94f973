#include "platform/scheduler.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/sandbox.h"

namespace vexilo::platform {
namespace {

using namespace std::chrono_literals;

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

// "2024-03-31 01:59:30", optionally followed by " CET" or " CEST" to pick one side of an
// hour that a clock change repeats.
std::time_t Local(const std::string& text) {
  std::tm local{};
  char zone[8] = "";
  int read = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %7s", &local.tm_year, &local.tm_mon,
                         &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, zone);
  if (read < 6) throw std::invalid_argument(text);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = read == 7 ? std::string(zone) == "CEST" : -1;
  return mktime(&local);
}

std::string Show(std::time_t t) {
  if (t == -1) return "never";
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &local);
  return buffer;
}

TEST(CronExpressionParse, AcceptsTheSixFieldSyntax) {
  for (const char* text : {"*/30 * * * * *", "0 0 9-17/4 * * 1-5", "0,15,30,45 * * * * *",
                           "  0\t0  0 1 1 0 ", "59 59 23 31 12 7", "5/15 * * * * *",
                           "*/60 * * * * *", "0 0 0 1-7 * 1", "0 0 0 31 2,3 *"}) {
    Result<CronExpression> parsed = CronExpression::Parse(text);
    EXPECT_FALSE(parsed.error) << text << ": " << parsed.error.message();
  }
}

TEST(CronExpressionParse, RefusesMalformedOrImpossibleSchedules) {
  for (const char* text : {
           "", "* * * * *", "* * * * * * *",                                 // field count
           "60 * * * * *", "* 60 * * * *", "* * 24 * * *", "* * * 0 * *",   // out of range
           "* * * 32 * *", "* * * * 0 *", "* * * * 13 *", "* * * * * 8",
           "-1 * * * * *", "*/0 * * * * *", "1-5/0 * * * * *", "*/61 * * * * *",  // steps
           "*/2/3 * * * * *", "*/x * * * * *",
           "abc * * * * *", "1-2-3 * * * * *", "5-1 * * * * *", "1,,2 * * * * *",  // garbage
           "1, * * * * *", "* * * * JAN *", "*-5 * * * * *", "+5 * * * * *",
           "0 0 0 30 2 *", "0 0 0 31 4,6,9,11 *",  // dates that never come
       }) {
    EXPECT_TRUE(CronExpression::Parse(text).error) << '"' << text << '"';
  }
}

TEST_F(LocalTime, NextIsTheFirstMatchingSecondAfter) {
  struct Case {
    const char* expression;
    const char* after;
    const char* next;
  };
  const Case cases[] = {
      {"*/30 * * * * *", "2024-05-10 12:00:00", "2024-05-10 12:00:30 CEST"},
      {"*/30 * * * * *", "2024-05-10 12:00:29", "2024-05-10 12:00:30 CEST"},
      {"*/30 * * * * *", "2024-05-10 12:00:30", "2024-05-10 12:01:00 CEST"},
      {"*/30 * * * * *", "2024-12-31 23:59:59", "2025-01-01 00:00:00 CET"},
      {"5,10,50 * * * * *", "2024-05-10 12:00:10", "2024-05-10 12:00:50 CEST"},
      {"0 0 9-17/4 * * *", "2024-05-10 10:00:00", "2024-05-10 13:00:00 CEST"},
      {"0 0 9-17/4 * * *", "2024-05-10 17:00:00", "2024-05-11 09:00:00 CEST"},
      {"10/20 * * * * *", "2024-05-10 12:00:31", "2024-05-10 12:00:50 CEST"},
      {"0 */15 * * * *", "2024-05-10 12:44:59", "2024-05-10 12:45:00 CEST"},
      // Month and year ends, short months, leap days.
      {"0 0 0 1 * *", "2024-01-31 12:00:00", "2024-02-01 00:00:00 CET"},
      {"0 0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00 CEST"},
      {"0 0 12 29 2 *", "2025-03-01 00:00:00", "2028-02-29 12:00:00 CET"},
      {"0 0 12 29 2 *", "2024-02-29 12:00:00", "2028-02-29 12:00:00 CET"},
      {"0 0 0 * 1 *", "2024-02-01 00:00:00", "2025-01-01 00:00:00 CET"},
      // Days of the week; 0 and 7 are both Sunday (2024-05-10 is a Friday).
      {"0 0 8 * * 1-5", "2024-05-10 09:00:00", "2024-05-13 08:00:00 CEST"},
      {"0 0 8 * * 7", "2024-05-10 09:00:00", "2024-05-12 08:00:00 CEST"},
      {"0 0 8 * * 0", "2024-05-10 09:00:00", "2024-05-12 08:00:00 CEST"},
      // Both day fields restricted: either one will do. One a wildcard: the other decides.
      {"0 0 0 15 * 1", "2024-05-10 00:00:00", "2024-05-13 00:00:00 CEST"},
      {"0 0 0 15 * 1", "2024-05-13 00:00:00", "2024-05-15 00:00:00 CEST"},
      {"0 0 0 15 * *", "2024-05-10 00:00:00", "2024-05-15 00:00:00 CEST"},
      {"0 0 0 15 * */1", "2024-05-10 00:00:00", "2024-05-15 00:00:00 CEST"},
      // Clocks go forward at 02:00 on 2024-03-31: the hour 02:xx does not exist that day.
      {"*/30 * * * * *", "2024-03-31 01:59:30", "2024-03-31 03:00:00 CEST"},
      {"0 30 2 * * *", "2024-03-30 03:00:00", "2024-04-01 02:30:00 CEST"},
      // Clocks go back at 03:00 on 2024-10-27: 02:xx happens twice and matches both times.
      {"0 30 2 * * *", "2024-10-27 02:40:00 CEST", "2024-10-27 02:30:00 CET"},
      {"*/30 * * * * *", "2024-10-27 02:59:30 CEST", "2024-10-27 02:00:00 CET"},
  };
  for (const Case& c : cases) {
    Result<CronExpression> parsed = CronExpression::Parse(c.expression);
    ASSERT_FALSE(parsed.error) << c.expression << ": " << parsed.error.message();
    EXPECT_EQ(Show(parsed.value.Next(Local(c.after))), c.next)
        << c.expression << " after " << c.after;
  }
}

TEST_F(LocalTime, NextAcrossClockChangesCountsRealSeconds) {
  Result<CronExpression> every_half_minute = CronExpression::Parse("*/30 * * * * *");
  ASSERT_FALSE(every_half_minute.error);
  for (const char* before : {"2024-03-31 01:59:30", "2024-10-27 02:59:30 CEST",
                             "2024-10-27 02:59:30 CET"}) {
    std::time_t start = Local(before);
    EXPECT_EQ(every_half_minute.value.Next(start), start + 30) << before;
  }
}

TEST(Scheduler, RunsDueJobsEachSecondAndStopsPromptly) {
  std::atomic<int> runs{0};
  Scheduler scheduler;
  ASSERT_FALSE(scheduler.Add("* * * * * *", [&] { ++runs; }));
  // A job that throws must neither end the program nor stop the others.
  ASSERT_FALSE(scheduler.Add("* * * * * *", [] { throw std::runtime_error("job failed"); }));
  scheduler.Start();
  EXPECT_TRUE(test::WaitFor([&] { return runs >= 2; }, 4s)) << runs;

  auto before_stop = std::chrono::steady_clock::now();
  scheduler.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 500ms);
  // Jobs are due every second: a stopped scheduler that still ticked would run one within this.
  int after_stop = runs;
  EXPECT_FALSE(test::WaitFor([&] { return runs != after_stop; }, 1500ms)) << runs << " after " << after_stop;
}

TEST(Scheduler, RunsOfOneJobOverlapAndStopWaitsForThem) {
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> ended_after_stop_returned{0};
  test::Gate release;
  Scheduler scheduler;
  ASSERT_FALSE(scheduler.Add("* * * * * *", [&] {
    int now = ++running;
    for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    release.Wait(10s);
    if (stop_returned) ++ended_after_stop_returned;
    --running;
  }));
  scheduler.Start();
  // A run holds until released, so the next second's run starts while it still goes on.
  EXPECT_TRUE(test::WaitFor([&] { return most_at_once >= 2; }, 5s)) << most_at_once;

  // Stop with the runs still held: it must not return before they end.
  std::thread stopper([&] {
    scheduler.Stop();
    stop_returned = true;
  });
  EXPECT_FALSE(test::WaitFor([&] { return stop_returned.load(); }, 500ms)) << "Stop returned while runs were held";
  release.Open();
  stopper.join();
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ended_after_stop_returned, 0);
}

TEST(Scheduler, AddRefusesBadSchedulesAndEmptyJobs) {
  Scheduler scheduler;
  EXPECT_TRUE(scheduler.Add("*/30 * * * *", [] {}));
  EXPECT_TRUE(scheduler.Add("*/30 * * * * *", nullptr));
}

// The upload jobs' schedule, on the real clock: the first run comes at the next wall-clock
// second 0 or 30, not at start.
TEST(Scheduler, HalfMinuteScheduleFiresOnSecondsZeroAndThirty) {
  std::mutex mutex;
  std::vector<std::time_t> fired;
  Scheduler scheduler;
  ASSERT_FALSE(scheduler.Add("*/30 * * * * *", [&] {
    std::lock_guard lock(mutex);
    fired.push_back(std::time(nullptr));
  }));
  std::time_t started = std::time(nullptr);
  scheduler.Start();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard lock(mutex);
        return !fired.empty();
      },
      32s));
  scheduler.Stop();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(fired.empty());
  EXPECT_EQ(fired.front() % 30, 0) << fired.front();
  EXPECT_GT(fired.front(), started);
  EXPECT_LE(fired.front(), started + 30);
}

}  // namespace
}  // namespace vexilo::platform
