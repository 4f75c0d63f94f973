#pragma once

#include <cstdint>
#include <optional>

namespace vexilo::clock {

// Current time in Unix seconds. Every operation that stamps or compares times asks here,
// so tests can fix "now".
int64_t Now();

// Fixes the clock at the given Unix second; std::nullopt returns to the system clock.
void SetForTest(std::optional<int64_t> unix_seconds);

}  // namespace vexilo::clock
