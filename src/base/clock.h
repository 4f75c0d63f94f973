#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

namespace vexilo::clock {

// Current time in Unix seconds. Every operation that stamps or compares times asks here,
// so tests can fix "now".
int64_t Now();
// The same clock in Unix milliseconds (a fixed clock gives its second times 1000).
int64_t NowMs();

// Fixes the clock at the given Unix second; std::nullopt returns to the system clock. Wakes
// the threads in WaitUntil.
void SetForTest(std::optional<int64_t> unix_seconds);

// Blocks until Now() reaches `unix_seconds` and returns Now(). Returns early, with the time
// it finds, when `stop` is requested or the clock is set back before `earliest`. The system
// clock is looked at again at least once a second, so a change to it is noticed.
int64_t WaitUntil(int64_t unix_seconds, int64_t earliest, std::stop_token stop);

}  // namespace vexilo::clock
