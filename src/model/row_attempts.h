#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// The two tables whose rows the upload jobs send.
enum class RowKind { kImage, kUrl };
inline const char* TableOf(RowKind kind) { return kind == RowKind::kImage ? "vx_datas" : "vx_urls"; }

// A pending row's attempts that ended without a result: all of them, those the host answered
// with a status that says "later" (refusals), and when the next may start (Unix ms).
struct RowAttempts {
  int64_t attempts = 0;
  int64_t refusals = 0;
  int64_t next_attempt_ms = 0;
};

Result<RowAttempts> ReadRowAttempts(db::Database& database, RowKind kind, int64_t id);

// What ended the attempt that a postponement follows.
enum class AttemptEnd {
  kNotMade,   // nothing was sent: the host had asked to wait
  kNoAnswer,  // no answer at all
  kRefused,   // an answer saying "later"
};

// The row waits until next_attempt_ms before a run takes it again, its counts raised for the
// attempt that ended. A row that left the pending state meanwhile (retry, delete) is untouched.
Error PostponeRow(db::Database& database, RowKind kind, int64_t id, int64_t next_attempt_ms, AttemptEnd end);

// The earliest time, after `after_ms`, at which a pending row of either table waits to be tried
// again (Unix ms); nullopt when none waits.
Result<std::optional<int64_t>> EarliestWaitAfter(db::Database& database, int64_t after_ms);

}  // namespace vexilo
