/*
 * Stores scanned folders as rows of vx_tasks and reads them back, either whole for display or as
 * the few fields a folder watch needs. The insert functions all end in InsertTaskOn, which works
 * on a connection its caller already holds, so it can take part in a larger transaction. Rows are
 * turned into structs by column position, so each SELECT list must keep the order its reader
 * expects.
 */
#include "model/task.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "model/database.h"

namespace vexilo {
namespace {

// Fills TaskTable by position, so three orders must agree: the struct's fields, these indexes, and
// the SELECT lists in FindTaskById and GetLatestTasks. Swapping two integer columns would still
// compile and would mix up the values.
TaskTable ReadTask(const db::Statement& query) {
  return {query.Int(0), query.Text(1), query.Int(2), query.Int(3), query.Int(4), query.Int(5), query.Int(6) != 0};
}

// Expects id, path, real_path, watching, the order that both FindTaskFolder and FindWatchedTasks
// select.
TaskFolder ReadTaskFolder(const db::Statement& query) {
  return {query.Int(0), query.Text(1), query.Text(2), query.Int(3) != 0};
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so it has to stay in the
// namespace of TaskTable.
void to_json(nlohmann::json& json, const TaskTable& task) {
  json = nlohmann::json{{"id", task.ID},
                        {"path", task.Path},
                        {"number", task.Number},
                        {"state", task.State},
                        {"created_at", task.CreatedAt},
                        {"updated_at", task.UpdatedAt},
                        {"watching", task.Watching}};
}

void InsertTaskOn(db::Connection& connection, TaskTable& task, int64_t now, const std::string& real_path) {
  // Zero means unset, and any other time is stored as given: CreatedAt 500 and UpdatedAt 0 with
  // now 900 are stored as 500 and 900. The caller's task is changed too, so it matches the row's
  // times.
  if (task.CreatedAt == 0) task.CreatedAt = now;
  if (task.UpdatedAt == 0) task.UpdatedAt = now;
  // The watching column is not listed, so a new row takes that column's default until
  // SetTaskWatching changes it.
  db::Statement insert(connection,
                       R"(INSERT INTO "vx_tasks" ("path", "number", "state", "created_at", "updated_at", "real_path")
                          VALUES (?, ?, ?, ?, ?, ?))");
  insert.Bind(1, task.Path).Bind(2, task.Number).Bind(3, task.State).Bind(4, task.CreatedAt).Bind(5, task.UpdatedAt);
  insert.Bind(6, real_path);
  insert.Run();
  // The id is that of the connection's latest insert, so it must be read before anything else is
  // inserted on the same connection.
  task.ID = connection.LastInsertId();
}

Result<TaskTable> TaskInsertNew(db::Database& database, TaskTable task) {
  const int64_t now = database.clock().Now();
  // No real path is passed, so these rows hold '' there and CountTasksOfFolder can match them only
  // by their plain path.
  Error error = db::Try(database, [&](db::Connection& connection) { InsertTaskOn(connection, task, now); });
  // An id the caller had put in the task must not pass for the id of a stored row after a failure.
  if (error) task.ID = 0;
  return {task, error};
}

Result<int64_t> TaskInsert(db::Database& database, TaskTable task) {
  auto inserted = TaskInsertNew(database, std::move(task));
  return {inserted.value.ID, inserted.error};
}

// The path is compared as text and not resolved, so "/a" and "/a/" count as different folders.
Result<int64_t> CountRowsByPath(db::Database& database, const std::string& path) {
  int64_t count = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT count(*) FROM "vx_tasks" WHERE "path" = ?)");
    query.Bind(1, path);
    if (query.Step()) count = query.Int(0);
  });
  return {error ? 0 : count, error};
}

Result<int64_t> CountTasksOfFolder(db::Database& database, const std::string& real_path, const std::string& path) {
  int64_t count = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    // Two counts, each served by its own index.
    db::Statement query(connection, R"(SELECT (SELECT count(*) FROM "vx_tasks" WHERE "real_path" = ?) +
                                              (SELECT count(*) FROM "vx_tasks" WHERE "path" = ? AND "real_path" = ''))");
    // With a non-empty real_path no row can meet both conditions, so the sum counts none twice.
    // Two rows with that real path and one older row with the same plain path give 3.
    query.Bind(1, real_path).Bind(2, path);
    if (query.Step()) count = query.Int(0);
  });
  return {error ? 0 : count, error};
}

Result<TaskTable> FindTaskById(db::Database& database, int64_t id) {
  TaskTable task;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection,
                        R"(SELECT "id", "path", "number", "state", "created_at", "updated_at", "watching"
                           FROM "vx_tasks" WHERE "id" = ?)");
    query.Bind(1, id);
    if (query.Step()) task = ReadTask(query);
  });
  if (error) task = {};
  return {task, error};
}

Result<std::vector<TaskTable>> GetLatestTasks(db::Database& database) {
  std::vector<TaskTable> tasks;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection,
                        R"(SELECT "id", "path", "number", "state", "created_at", "updated_at", "watching"
                           FROM "vx_tasks" ORDER BY "id" DESC LIMIT 10)");
    while (query.Step()) tasks.push_back(ReadTask(query));
  });
  // Rows read before a later step failed are dropped, so an error never comes with a partial list.
  if (error) tasks.clear();
  return {std::move(tasks), error};
}

Result<TaskFolder> FindTaskFolder(db::Database& database, int64_t id) {
  TaskFolder folder;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "id", "path", "real_path", "watching" FROM "vx_tasks" WHERE "id" = ?)");
    query.Bind(1, id);
    if (query.Step()) folder = ReadTaskFolder(query);
  });
  if (error) folder = {};
  return {folder, error};
}

Result<std::vector<TaskFolder>> FindWatchedTasks(db::Database& database, int64_t limit) {
  return db::SelectRows(database, R"(SELECT "id", "path", "real_path", "watching" FROM "vx_tasks"
                           WHERE "watching" = 1 ORDER BY "id" ASC LIMIT ?)",
                        ReadTaskFolder, {limit});
}

Result<int64_t> CountWatchedTasks(db::Database& database) {
  int64_t count = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT count(*) FROM "vx_tasks" WHERE "watching" = 1)");
    if (query.Step()) count = query.Int(0);
  });
  return {error ? 0 : count, error};
}

// Leaves updated_at as it was, so switching the watch does not show as a change of the task's
// times.
Error SetTaskWatching(db::Database& database, int64_t id, bool on) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, R"(UPDATE "vx_tasks" SET "watching" = ? WHERE "id" = ?)");
    // FindWatchedTasks and CountWatchedTasks compare with exactly 1, so the flag is written as 1
    // or 0.
    update.Bind(1, int64_t{on ? 1 : 0}).Bind(2, id).Run();
  });
}

}  // namespace vexilo
