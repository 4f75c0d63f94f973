#pragma once

#include <cstdint>
#include <string>

namespace vexilo {

// When a row whose attempt ended without a result is tried again.
//
// Transient outcomes are no answer at all (refused, reset, timed out, name lookup) and an
// answer without the host's "data" object whose status says "later" (http::IsTransientStatus).
// Every other answer is decided at once.

// Answers of a transient status are tried this many times in all; then the row fails.
inline constexpr int kMaxStatusAttempts = 6;

// The wait after the given number of attempts that ended without a result (1, 2, 3...):
// 2 s, 4 s, 8 s... with ±20 % jitter, at most 5 minutes.
int64_t RetryWaitMs(int attempts);

// The wait a Retry-After value asks for, in delay-seconds or as an HTTP date, at most one
// hour; -1 when the value is missing or unreadable.
int64_t RetryAfterMs(const std::string& value, int64_t now_ms);

}  // namespace vexilo
