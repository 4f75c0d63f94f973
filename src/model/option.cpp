/*
 * Reads and writes key/value options in vx_options. Writing and reading both begin with the same
 * lookup of the key's first row: the write uses its outcome to choose between INSERT and UPDATE,
 * and the read hands back the value it found.
 */
#include "model/option.h"

#include <iostream>

#include "base/messages.h"
#include "base/clock.h"
#include "model/database.h"

namespace vexilo {
namespace {

// The first row of the key in id order, or an error (also when there is none).
Result<OptionTable> FirstOption(db::Database& database, const std::string& key) {
  OptionTable row;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection,
                        R"(SELECT "id", "key", "value", "note", "created_at", "updated_at"
                           FROM "vx_options" WHERE "key" = ? ORDER BY "id" ASC LIMIT 1)");
    query.Bind(1, key);
    if (query.Step()) {
      row = {query.Int(0), query.Text(1), query.Text(2), query.Text(3), query.Int(4), query.Int(5)};
      found = true;
    }
  });
  if (error) return {{}, error};
  // A query that ran but matched no row becomes an error here, so callers test one thing, the
  // error, before they use the row.
  if (!found) return {{}, Error("record not found")};
  return {row, {}};
}

}  // namespace

Result<int64_t> OptionSet(db::Database& database, const std::string& key, const std::string& value,
                          const std::optional<std::string>& note) {
  int64_t affected = 0;
  Error error;
  if (FirstOption(database, key).error) {
    error = db::Try(database, [&](db::Connection& connection) {
      db::Statement insert(connection,
                           R"(INSERT INTO "vx_options" ("key", "value", "note", "created_at", "updated_at")
                              VALUES (?, ?, ?, ?, ?))");
      int64_t now = database.clock().Now();
      // One clock reading fills both times, so they are equal in a new row. An absent note is
      // stored as an empty string.
      insert.Bind(1, key).Bind(2, value).Bind(3, note.value_or("")).Bind(4, now).Bind(5, now);
      affected = insert.Run();
    });
  } else {
    std::cout << Text(Msg::kOptionUpdated, ProcessLanguage()) << std::endl;
    error = db::Try(database, [&](db::Connection& connection) {
      // The condition is the key and not the id found above, so rows that share a key change
      // together and the count can exceed 1.
      db::Statement update(connection, R"(UPDATE "vx_options" SET "value" = ?, "updated_at" = ? WHERE "key" = ?)");
      update.Bind(1, value).Bind(2, database.clock().Now()).Bind(3, key);
      affected = update.Run();
    });
  }
  return {error ? 0 : affected, error};
}

std::string OptionGet(db::Database& database, const std::string& key) {
  auto found = FirstOption(database, key);
  if (found.error) {
    std::cout << found.error.message() << std::endl;
    return {};
  }
  return found.value.Value;
}

}  // namespace vexilo
