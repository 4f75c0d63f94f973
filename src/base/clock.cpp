#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace vexilo::clock {
namespace {

constexpr int64_t kUnset = INT64_MIN;
std::atomic<int64_t> fixed_now{kUnset};

}  // namespace

int64_t Now() {
  int64_t fixed = fixed_now.load(std::memory_order_relaxed);
  if (fixed != kUnset) return fixed;
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetForTest(std::optional<int64_t> unix_seconds) {
  fixed_now.store(unix_seconds.value_or(kUnset), std::memory_order_relaxed);
}

}  // namespace vexilo::clock
