#include "platform/scheduler.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

namespace vexilo::platform {
namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

bool ParseNumber(std::string_view text, int& out) {
  if (text.empty() || text.size() > 4) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct FieldRange {
  const char* name;
  int min;
  int max;
};

// Sets the bits of `field` for one comma-separated field; `any` tells whether it is a bare
// wildcard, which the day fields need for the classic either-day rule.
template <size_t N>
Error ParseField(std::string_view text, const FieldRange& range, std::bitset<N>& bits, bool& any) {
  auto fail = [&](const std::string& why) {
    return Error(std::string(range.name) + " field \"" + std::string(text) + "\": " + why);
  };
  any = text == "*" || text == "*/1";
  for (std::string_view item : Split(text, ',')) {
    std::vector<std::string_view> range_and_step = Split(item, '/');
    if (range_and_step.size() > 2) return fail("more than one step");
    std::string_view span = range_and_step[0];
    int low = range.min;
    int high = range.max;
    if (span != "*") {
      std::vector<std::string_view> bounds = Split(span, '-');
      if (bounds.size() > 2) return fail("malformed range");
      if (!ParseNumber(bounds[0], low)) return fail("not a number");
      high = low;
      if (bounds.size() == 2 && !ParseNumber(bounds[1], high)) return fail("not a number");
      // "a/n" reads as "a to the field's end, every n".
      if (bounds.size() == 1 && range_and_step.size() == 2) high = range.max;
      if (low < range.min || high > range.max) {
        return fail("out of range " + std::to_string(range.min) + "-" + std::to_string(range.max));
      }
      if (low > high) return fail("range runs backwards");
    }
    int step = 1;
    if (range_and_step.size() == 2) {
      if (!ParseNumber(range_and_step[1], step)) return fail("step is not a number");
      // A step wider than the field cannot mean what was meant ("*/90" seconds is not every
      // 90 seconds), so it is refused rather than quietly matching once a minute.
      if (step < 1 || step > range.max - range.min + 1) return fail("step out of range");
    }
    for (int value = low; value <= high; value += step) bits.set(static_cast<size_t>(value));
  }
  return Error();
}

int MaxDaysInMonth(int month) {
  static constexpr int kDays[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month];
}

// The first second of the local day that starts `add_days` days and `add_months` months after
// the day of `local`, or -1 when that is no later than `now`. Both readings of daylight
// saving are tried, because midnight may be skipped or repeated by a change, and mktime's own
// guess for an ambiguous time could jump over the first occurrence.
std::time_t StartOfLaterDay(const std::tm& local, int add_days, int add_months, std::time_t now) {
  std::time_t best = -1;
  for (int dst : {0, 1}) {
    std::tm start{};
    start.tm_year = local.tm_year;
    start.tm_mon = local.tm_mon + add_months;
    start.tm_mday = add_months ? 1 : local.tm_mday + add_days;
    start.tm_isdst = dst;
    std::time_t candidate = ::mktime(&start);
    if (candidate == -1 || candidate <= now) continue;
    std::tm check{};
    ::localtime_r(&candidate, &check);
    bool later_day = check.tm_year > local.tm_year ||
                     (check.tm_year == local.tm_year && check.tm_yday > local.tm_yday);
    if (later_day && (best == -1 || candidate < best)) best = candidate;
  }
  return best;
}

std::time_t StartOfNextHour(const std::tm& local, std::time_t now) {
  return now + 3600 - local.tm_min * 60 - local.tm_sec;
}

}  // namespace

Result<CronExpression> CronExpression::Parse(std::string_view text) {
  std::vector<std::string_view> fields = Fields(text);
  if (fields.size() != 6) {
    return {{}, Error("schedule \"" + std::string(text) + "\" needs 6 fields, has " +
                      std::to_string(fields.size()))};
  }
  CronExpression expression;
  bool unused = false;
  std::bitset<8> days_of_week;
  Error error;
  if ((error = ParseField(fields[0], {"second", 0, 59}, expression.seconds_, unused)) ||
      (error = ParseField(fields[1], {"minute", 0, 59}, expression.minutes_, unused)) ||
      (error = ParseField(fields[2], {"hour", 0, 23}, expression.hours_, unused)) ||
      (error = ParseField(fields[3], {"day-of-month", 1, 31}, expression.days_of_month_,
                          expression.day_of_month_any_)) ||
      (error = ParseField(fields[4], {"month", 1, 12}, expression.months_, unused)) ||
      (error = ParseField(fields[5], {"day-of-week", 0, 7}, days_of_week,
                          expression.day_of_week_any_))) {
    return {{}, error};
  }
  for (size_t day = 0; day < 7; ++day) expression.days_of_week_[day] = days_of_week[day];
  if (days_of_week[7]) expression.days_of_week_.set(0);

  // With only the day of month restricted, "31 in February" would never fire; say so now
  // instead of leaving a job that silently never runs.
  if (!expression.day_of_month_any_ && expression.day_of_week_any_) {
    bool possible = false;
    for (int month = 1; month <= 12 && !possible; ++month) {
      if (!expression.months_[static_cast<size_t>(month)]) continue;
      for (int day = 1; day <= MaxDaysInMonth(month); ++day) {
        if (expression.days_of_month_[static_cast<size_t>(day)]) possible = true;
      }
    }
    if (!possible) return {{}, Error("schedule \"" + std::string(text) + "\" never matches a date")};
  }
  return {expression, Error()};
}

bool CronExpression::DayMatches(const std::tm& local) const {
  bool month_day = days_of_month_[static_cast<size_t>(local.tm_mday)];
  bool week_day = days_of_week_[static_cast<size_t>(local.tm_wday)];
  if (day_of_month_any_ || day_of_week_any_) return month_day && week_day;
  return month_day || week_day;
}

std::time_t CronExpression::Next(std::time_t after) const {
  // Walks forward through real seconds, jumping over whole minutes, hours, days and months
  // that cannot match. Time-zone changes happen on local hour boundaries, which is where the
  // minute and hour jumps land, so no jump passes over a matching second.
  const std::time_t limit = after + std::time_t{10} * 366 * 86400;
  std::time_t t = after + 1;
  while (t <= limit) {
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return -1;
    if (!months_[static_cast<size_t>(local.tm_mon + 1)] || !DayMatches(local)) {
      bool wrong_month = !months_[static_cast<size_t>(local.tm_mon + 1)];
      std::time_t next = StartOfLaterDay(local, wrong_month ? 0 : 1, wrong_month ? 1 : 0, t);
      t = next != -1 ? next : StartOfNextHour(local, t);
      continue;
    }
    if (!hours_[static_cast<size_t>(local.tm_hour)]) {
      t = StartOfNextHour(local, t);
      continue;
    }
    if (!minutes_[static_cast<size_t>(local.tm_min)]) {
      t += 60 - local.tm_sec;
      continue;
    }
    if (!seconds_[static_cast<size_t>(local.tm_sec)]) {
      int second = local.tm_sec + 1;
      while (second < 60 && !seconds_[static_cast<size_t>(second)]) ++second;
      t += second - local.tm_sec;
      continue;
    }
    return t;
  }
  return -1;
}

Scheduler::Scheduler() = default;

Scheduler::~Scheduler() { Stop(); }

Error Scheduler::Add(std::string_view expression, std::function<void()> job) {
  Result<CronExpression> parsed = CronExpression::Parse(expression);
  if (parsed.error) return parsed.error;
  if (!job) return Error("schedule \"" + std::string(expression) + "\" has no job");
  std::time_t next = parsed.value.Next(std::time(nullptr));
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{parsed.value, std::move(job), next});
  }
  wake_.notify_all();
  return Error();
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  std::time_t now = std::time(nullptr);
  for (Job& job : jobs_) job.next = job.expression.Next(now);
  thread_ = std::thread(&Scheduler::Loop, this);
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (Run& run : runs_) run.thread.join();
  runs_.clear();
}

void Scheduler::Loop() {
  using std::chrono::system_clock;
  // Waits are capped so that a clock set back is noticed within a second; a wait until the
  // wall clock reaches a time computed before the change would oversleep by the change.
  constexpr auto kLongestWait = std::chrono::seconds(1);
  // While the coarse clock catches up with a second the precise one has reached.
  constexpr auto kShortestWait = std::chrono::milliseconds(1);
  std::unique_lock lock(mutex_);
  std::time_t last_seen = -1;
  while (!stopping_) {
    system_clock::time_point now = system_clock::now();
    // time() reads the kernel's coarse clock, which trails the precise one by up to a tick; a
    // second counts as reached only once both show it, so a job that asks time() at a tick
    // sees the tick's own second.
    std::time_t now_second = std::min(system_clock::to_time_t(now), std::time(nullptr));
    if (now_second < last_seen) {
      for (Job& job : jobs_) job.next = job.expression.Next(now_second);
    }
    last_seen = now_second;

    std::time_t due = -1;
    for (Job& job : jobs_) {
      if (job.next != -1 && job.next <= now_second) {
        Launch(job.run);
        // From now, not from the missed tick: after a sleep or a jump forward the job runs
        // once, not once for every tick it missed.
        job.next = job.expression.Next(now_second);
      }
      if (job.next != -1 && (due == -1 || job.next < due)) due = job.next;
    }
    ReapFinishedRuns();

    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestWait);
    if (due != -1) {
      auto until_due = system_clock::from_time_t(due) - now;
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(until_due));
    }
    wait = std::max(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(kShortestWait));
    wake_.wait_for(lock, wait);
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
