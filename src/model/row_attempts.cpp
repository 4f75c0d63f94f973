/*
 * Keeps the retry bookkeeping of rows in two tables that share the same columns, with RowKind
 * picking the table. A postponement raises the counters and stores a time in next_attempt_at; the
 * reads give back one row's counters or the soonest stored time still ahead. Table names are
 * joined into the SQL because a bound parameter cannot stand for an identifier.
 */
#include "model/row_attempts.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "model/database.h"

namespace vexilo {
Result<RowAttempts> ReadRowAttempts(db::Database& database, RowKind kind, int64_t id) {
  RowAttempts row;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, std::string(R"(SELECT "attempts", "refusals", "next_attempt_at" FROM ")") +
                                        TableOf(kind) + R"(" WHERE "id" = ?)");
    query.Bind(1, id);
    // Without a matching row the zeros stay and no error is set, so an unknown id reads like a row
    // never tried.
    if (query.Step()) row = {query.Int(0), query.Int(1), query.Int(2)};
  });
  return {row, error};
}

Error PostponeRow(db::Database& database, RowKind kind, int64_t id, int64_t next_attempt_ms, AttemptEnd end) {
  // kRefused adds 1 to both counts, kNoAnswer adds 1 to attempts alone, and kNotMade adds 0 to
  // both; the new wait time is stored in each case.
  const int64_t attempt = end == AttemptEnd::kNotMade ? 0 : 1;
  const int64_t refusal = end == AttemptEnd::kRefused ? 1 : 0;
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, std::string(R"(UPDATE ")") + TableOf(kind) +
                                         R"(" SET "attempts" = "attempts" + ?, "refusals" = "refusals" + ?,
                                              "next_attempt_at" = ?, "updated_at" = ?
                                            WHERE "id" = ? AND "state" = 0)");
    update.Bind(1, attempt).Bind(2, refusal).Bind(3, next_attempt_ms).Bind(4, database.clock().Now()).Bind(5, id);
    update.Run();
  });
}

Result<std::optional<int64_t>> EarliestWaitAfter(db::Database& database, int64_t after_ms) {
  std::optional<int64_t> earliest;
  Error error = db::Try(database, [&](db::Connection& connection) {
    for (RowKind kind : {RowKind::kImage, RowKind::kUrl}) {
      // min() over no rows is NULL; coalesce makes it 0, which the check below takes as no wait.
      db::Statement query(connection, std::string(R"(SELECT coalesce(min("next_attempt_at"), 0) FROM ")") + TableOf(kind) +
                                          R"(" WHERE "state" = 0 AND "next_attempt_at" > ?)");
      query.Bind(1, after_ms);
      // INT64_MAX loses to the first time found: 5000 from one table and 3000 from the other give
      // 3000.
      if (query.Step() && query.Int(0) > 0) earliest = std::min(earliest.value_or(INT64_MAX), query.Int(0));
    }
  });
  return {earliest, error};
}

}  // namespace vexilo
