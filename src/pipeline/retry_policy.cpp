#include "pipeline/retry_policy.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

namespace vexilo {
namespace {

constexpr int64_t kFirstWaitMs = 2000;
constexpr int64_t kMaxWaitMs = 5 * 60 * 1000;
constexpr int64_t kMaxRetryAfterMs = 60 * 60 * 1000;

double Jitter() {
  // The jitter only spreads rows that failed together; it needs no strong randomness.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(engine);
}

}  // namespace

int64_t RetryWaitMs(int attempts) {
  int64_t wait = kFirstWaitMs;
  for (int i = 1; i < attempts && wait < kMaxWaitMs; ++i) wait *= 2;
  wait = std::min(wait, kMaxWaitMs);
  return std::min(static_cast<int64_t>(static_cast<double>(wait) * Jitter()), kMaxWaitMs);
}

int64_t RetryAfterMs(const std::string& value, int64_t now_ms) {
  std::string text = value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return -1;
  text = text.substr(start);
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 7) return kMaxRetryAfterMs;  // more than a hundred days: capped anyway
    return std::min<int64_t>(std::stoll(text) * 1000, kMaxRetryAfterMs);
  }
  // An HTTP date, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT". Read by hand: strptime's
  // month names follow the process's locale, which the window sets to the user's.
  char weekday[4] = {}, month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", weekday, &day, month, &year, &hour, &minute,
                  &second, &used) != 7 ||
      static_cast<size_t>(used) != text.size()) {
    return -1;
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month_index = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) month_index = i;
  }
  if (month_index < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month_index;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  int64_t at_ms = static_cast<int64_t>(::timegm(&parts)) * 1000;
  return std::clamp<int64_t>(at_ms - now_ms, 0, kMaxRetryAfterMs);
}

}  // namespace vexilo
