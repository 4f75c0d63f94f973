/*
 * Stores the image rows of tasks in vx_datas, hands out those due for upload, and removes them
 * with their task. Rows enter through one INSERT text filled by BindData and come back through one
 * column list read by ReadData. Pending rows are picked up by FindDataTableByState; failed rows,
 * and rows whose file changed before it was uploaded, are made pending again here. Writes that
 * touch both vx_tasks and vx_datas share one transaction. Database failures are returned as the
 * Error, except in DeleteOldTasks, which drops them.
 */
#include "model/image_rows.h"

#include <ctime>

#include "base/clock.h"
#include "model/database.h"
#include "model/task.h"

namespace vexilo {
namespace {

// The column order is a contract with BindData: 1 is the task, 2 to 9 the link, 10 to 18 the rest.
// Columns not named here, such as attempts, prepared and the hashes, start at their table
// defaults.
constexpr const char* kInsertData =
    R"(INSERT INTO "vx_datas" ("task_id", "relative_path", "url", "thumbnail_url", "image_width",
         "image_height", "client_name", "imgid", "delete", "full_path", "state", "created_at",
         "updated_at", "size", "file_dev", "file_ino", "file_mtime_ns", "link_name")
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))";

// A time of 0 counts as not given and becomes now. The row's ID and Attempts are not written: the
// database assigns the id, and a new row has no attempts behind it.
void BindData(db::Statement& insert, const DataTable& row, int64_t now) {
  insert.Bind(1, row.TaskID);
  // Fills the eight link columns, 2 to 9, so the next index is 10; a link column added or removed
  // moves every index below.
  BindLink(insert, 2, row.Link);
  insert.Bind(10, row.FullPath)
      .Bind(11, row.State)
      .Bind(12, row.CreatedAt == 0 ? now : row.CreatedAt)
      .Bind(13, row.UpdatedAt == 0 ? now : row.UpdatedAt)
      .Bind(14, row.Size)
      .Bind(15, row.FileDev)
      .Bind(16, row.FileIno)
      .Bind(17, row.FileMtimeNs)
      .Bind(18, row.LinkName);
}

// ReadData reads these by position: id 0, task 1, link 2 to 9, full_path 10, up to link_name 16.
// Change the two together, since a shifted column would be read as another field.
const std::string kDataColumns = std::string(R"("id", "task_id", )") + kLinkColumns +
                                 R"(, "full_path", "state", "created_at", "updated_at", "size", "attempts", "link_name")";

DataTable ReadData(const db::Statement& query) {
  DataTable row;
  row.ID = query.Int(0);
  row.TaskID = query.Int(1);
  row.Link = ReadLink(query, 2);
  row.FullPath = query.Text(10);
  row.State = query.Int(11);
  row.CreatedAt = query.Int(12);
  row.UpdatedAt = query.Int(13);
  row.Size = query.Int(14);
  row.Attempts = query.Int(15);
  row.LinkName = query.Text(16);
  return row;
}

}  // namespace

// The given row's ID is ignored; the new one is taken from the connection inside the same block,
// before another insert can replace it.
Result<int64_t> DataInsert(db::Database& database, DataTable row) {
  int64_t id = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement insert(connection, kInsertData);
    BindData(insert, row, database.clock().Now());
    insert.Run();
    id = connection.LastInsertId();
  });
  return {error ? 0 : id, error};
}

Result<int64_t> DataInsertBatch(db::Database& database, const std::vector<DataTable>& rows) {
  int64_t inserted = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    db::Statement insert(connection, kInsertData);
    // Read once, so that all rows of the batch without times of their own get the same ones.
    int64_t now = database.clock().Now();
    for (const DataTable& row : rows) {
      BindData(insert, row, now);
      insert.Run();
      // A stepped SQLite statement accepts new bindings only after a reset.
      insert.Reset();
      ++inserted;
    }
    transaction.Commit();
  });
  // A failure undoes the whole batch, so the rows counted before it must not be reported.
  return {error ? 0 : inserted, error};
}

Result<TaskTable> InsertTaskWithImages(db::Database& database, TaskTable task, std::vector<DataTable> rows,
                                       const std::string& real_path) {
  const int64_t now = database.clock().Now();
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    // The task goes in first because its new id is what ties the rows to it; a TaskID already set
    // in a row is overwritten.
    InsertTaskOn(connection, task, now, real_path);
    db::Statement insert_row(connection, kInsertData);
    for (DataTable& row : rows) {
      row.TaskID = task.ID;
      BindData(insert_row, row, now);
      insert_row.Run();
      insert_row.Reset();
    }
    transaction.Commit();
  });
  // The id may have been assigned before a later row failed; after the rollback it would name no
  // task, or later a different one.
  if (error) task.ID = 0;
  return {task, error};
}

// Rows are added without a look at the paths the task already has, so a path given again gets a
// second row; InsertNewImagesOfTask is the one that checks.
Result<AddedImages> AddImagesToFolderTask(db::Database& database, const std::string& path, const std::string& real_path,
                                          std::vector<DataTable> rows) {
  const int64_t now = database.clock().Now();
  AddedImages added;
  Error error = db::Try(database, [&](db::Connection& connection) {
    // The ids are appended to below, so the block must begin with an empty list.
    added = {};
    db::Transaction transaction(connection);
    db::Statement find(connection,
                       R"(SELECT "id", "path", "number", "state", "created_at", "updated_at"
                          FROM "vx_tasks" WHERE "real_path" = ? ORDER BY "id" ASC LIMIT 1)");
    // Matching on the resolved path brings two spellings of one folder, for instance through a
    // symbolic link, to one task. The path argument is stored only when a new task is made.
    find.Bind(1, real_path);
    if (find.Step()) {
      // The selected columns fill TaskTable in its member order. Most are integers, so a changed
      // order would compile and mix up the fields.
      added.task = {find.Int(0), find.Text(1), find.Int(2), find.Int(3), find.Int(4), find.Int(5)};
    } else {
      added.task.Path = path;
      InsertTaskOn(connection, added.task, now, real_path);
    }
    db::Statement insert_row(connection, kInsertData);
    for (DataTable& row : rows) {
      row.TaskID = added.task.ID;
      BindData(insert_row, row, now);
      insert_row.Run();
      insert_row.Reset();
      // Must be read before the next insert, which replaces it.
      added.ids.push_back(connection.LastInsertId());
    }
    transaction.Commit();
  });
  if (error) added = {};
  return {std::move(added), error};
}

namespace {

// Of the files, those that have a row of the task. The task's rows are read in one pass
// rather than looked up one by one, since no index leads from a path to its row; what is
// held is the given set, whatever the size of the task.
std::set<std::string> PathsInTaskOn(db::Connection& connection, int64_t task_id,
                                    const std::set<std::string>& full_paths) {
  std::set<std::string> found;
  if (full_paths.empty()) return found;
  db::Statement query(connection, R"(SELECT "full_path" FROM "vx_datas" WHERE "task_id" = ?)");
  query.Bind(1, task_id);
  while (query.Step()) {
    std::string path = query.Text(0);
    if (full_paths.count(path)) found.insert(std::move(path));
  }
  return found;
}

}  // namespace

Result<std::set<std::string>> ImagePathsInTask(db::Database& database, int64_t task_id,
                                               const std::set<std::string>& full_paths) {
  std::set<std::string> found;
  Error error =
      db::Try(database, [&](db::Connection& connection) { found = PathsInTaskOn(connection, task_id, full_paths); });
  // A read that broke off midway leaves a partial set, in which files that do have a row would
  // seem to be new.
  if (error) found.clear();
  return {std::move(found), error};
}

// Each given row is added, retaken or left as it is. Say the task has a pending a.png of size 10,
// and a.png of size 12 and a new b.png are given: a.png is retaken, b.png is added, the task's
// number grows by 1 and the result is 2.
Result<int64_t> InsertNewImagesOfTask(db::Database& database, int64_t task_id, std::vector<DataTable> rows) {
  int64_t inserted = 0, retaken = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    std::set<std::string> paths;
    for (const DataTable& row : rows) paths.insert(row.FullPath);
    // Read inside the transaction, so that the choice between adding and retaking rests on the
    // same state the writes apply to.
    std::set<std::string> known = PathsInTaskOn(connection, task_id, paths);
    db::Statement insert(connection, kInsertData);
    // A file that changed since its row was made (a writer that paused, then finished) is
    // taken again as it is now, unless it went up already. Its attempts and hashes were of
    // the old content.
    db::Statement retake(connection, R"(UPDATE "vx_datas" SET "state" = 0, "size" = ?, "file_dev" = ?,
                                           "file_ino" = ?, "file_mtime_ns" = ?, "prepared" = 0, "attempts" = 0,
                                           "next_attempt_at" = 0, "refusals" = 0, "sha256" = '',
                                           "output_sha256" = '', "updated_at" = ?
                                         WHERE "task_id" = ? AND "full_path" = ? AND "state" != 2
                                           AND NOT ("size" = ? AND "file_dev" = ? AND "file_ino" = ?
                                                    AND "file_mtime_ns" = ?))");
    const int64_t now = database.clock().Now();
    for (DataTable& row : rows) {
      // This also catches a name already added earlier in this call: with the same identity the
      // update changes nothing and adds 0 to the count.
      if (known.count(row.FullPath)) {
        retake.Bind(1, row.Size).Bind(2, row.FileDev).Bind(3, row.FileIno).Bind(4, row.FileMtimeNs).Bind(5, now);
        retake.Bind(6, task_id).Bind(7, row.FullPath);
        retake.Bind(8, row.Size).Bind(9, row.FileDev).Bind(10, row.FileIno).Bind(11, row.FileMtimeNs);
        retaken += retake.Run();
        retake.Reset();
        continue;
      }
      // A name given twice in one call is added once.
      known.insert(row.FullPath);
      row.TaskID = task_id;
      BindData(insert, row, now);
      insert.Run();
      insert.Reset();
      ++inserted;
    }
    // Retaken rows were counted in the task's number when they were first added, so only new ones
    // raise it.
    if (inserted > 0) {
      db::Statement grow(connection, R"(UPDATE "vx_tasks" SET "number" = "number" + ? WHERE "id" = ?)");
      // The task was deleted meanwhile: its rows would belong to nothing.
      if (grow.Bind(1, inserted).Bind(2, task_id).Run() == 0) {
        // Leaving before Commit drops the inserts and retakes, and the counts must say so too.
        inserted = retaken = 0;
        return;
      }
    }
    if (inserted + retaken > 0) transaction.Commit();
  });
  return {error ? 0 : inserted + retaken, error};
}

// next_attempt_at is compared in milliseconds, while created_at and updated_at are in seconds;
// mixing the units would make rows due far too early or late. The value 0 is due at once. Waiting
// rows are filtered out before the limit applies, so they do not hold back later rows that are
// due.
Result<std::vector<DataTable>> FindDataTableByState(db::Database& database) {
  // A row waiting for its next attempt is not due before its time.
  return db::SelectRows(
      database,
      "SELECT " + kDataColumns +
          R"( FROM "vx_datas" WHERE "state" = ? AND "next_attempt_at" <= ? ORDER BY "id" ASC LIMIT 20)",
      ReadData, {row_state::kPending, database.clock().NowMs()});
}

Result<DataPage> FetchTaskImages(db::Database& database, int64_t task_id, int64_t page) {
  if (page < 1) return {{}, Error("page number should start from 1")};
  DataPage result;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement count(connection, R"(SELECT count(*) FROM "vx_datas" WHERE "task_id" = ?)");
    count.Bind(1, task_id);
    if (count.Step()) result.count = count.Int(0);
    // A page beyond every row reads as empty, also where the offset would overflow.
    if (page - 1 > result.count / kTaskImagePageSize) return;
    // With 45 rows, 45 / 20 is 2, so page 3 passes the check and reads 5 rows from offset 40,
    // while page 4 has already returned empty. With 40 rows page 3 still gets here and finds
    // nothing at offset 40.
    db::Statement query(connection, "SELECT " + kDataColumns +
                                        R"( FROM "vx_datas" WHERE "task_id" = ? ORDER BY "id" ASC LIMIT ? OFFSET ?)");
    query.Bind(1, task_id).Bind(2, kTaskImagePageSize).Bind(3, (page - 1) * kTaskImagePageSize);
    while (query.Step()) result.rows.push_back(ReadData(query));
  });
  // A page cut short by a failure would otherwise look like the last one.
  if (error) result.rows.clear();
  return {std::move(result), error};
}

// To read on, pass the last id received as after_id. Unlike an offset, this skips no row when
// earlier ones are deleted between two slices. A slice shorter than the limit is the last.
Result<std::vector<DataTable>> FindDataByTask(db::Database& database, int64_t task_id, bool uploaded_only,
                                              int64_t after_id, int64_t limit) {
  const char* state = uploaded_only ? R"( AND "state" = 2)" : "";
  return db::SelectRows(database,
                        "SELECT " + kDataColumns + R"( FROM "vx_datas" WHERE "task_id" = ? AND "id" > ?)" + state +
                            R"( ORDER BY "id" ASC LIMIT ?)",
                        ReadData, {task_id, after_id, limit});
}

// As a zero counts as not given, this cannot set a row to state 0 (pending) or empty a field;
// UpdateDataByTaskID and RecordScannedFile write such values directly. LinkName, Attempts and the
// file's device, inode and time are not passed on at all.
Error UpdateDataById(db::Database& database, int64_t id, const DataTable& values) {
  db::PartialUpdate update("vx_datas");
  update.Number("task_id", values.TaskID);
  UpdateLinkFields(update, values.Link);
  return update.Text("full_path", values.FullPath)
      .Number("state", values.State)
      .Number("created_at", values.CreatedAt)
      .Number("size", values.Size)
      .Run(database, id, database.clock().Now());
}

// Clearing next_attempt_at with the counters makes the rows due at once for FindDataTableByState.
// Hashes and the prepared flag stay, unlike in InsertNewImagesOfTask, where the content is known
// to have changed.
Error UpdateDataByTaskID(db::Database& database, int64_t task_id) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection,
                         R"(UPDATE "vx_datas" SET "state" = ?, "updated_at" = ?, "attempts" = 0, "next_attempt_at" = 0,
                                "refusals" = 0
                            WHERE "task_id" = ? AND "state" = ?)");
    update.Bind(1, row_state::kPending).Bind(2, database.clock().Now()).Bind(3, task_id).Bind(4, row_state::kFailed);
    update.Run();
  });
}

// Failed rows are part of processed: 6 rows in state 0, 1 in state 1 and 3 in state 2 give total
// 10, processed 4, failed 1. A task without rows gives three zeros and no error.
Result<TaskCounts> CountRowsByTaskID(db::Database& database, int64_t task_id) {
  TaskCounts counts;
  Error error = db::Try(database, [&](db::Connection& connection) {
    // One pass over the task's entries of the (task_id, state) index gives all three counts.
    db::Statement query(connection,
                        R"(SELECT count(*), count(*) FILTER (WHERE "state" != 0), count(*) FILTER (WHERE "state" = 1)
                           FROM "vx_datas" WHERE "task_id" = ?)");
    query.Bind(1, task_id);
    if (query.Step()) counts = {query.Int(0), query.Int(1), query.Int(2)};
  });
  if (error) return {TaskCounts{}, error};
  return {counts, error};
}

Result<int64_t> TaskIdOfRow(db::Database& database, int64_t row_id) {
  int64_t task_id = 0;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "task_id" FROM "vx_datas" WHERE "id" = ?)");
    query.Bind(1, row_id);
    if (query.Step()) task_id = query.Int(0);
  });
  return {error ? 0 : task_id, error};
}

// State 0 is a real state, pending, so a missing row needs its own flag and error; TaskIdOfRow can
// use 0 for it.
Result<int64_t> StateOfRow(db::Database& database, int64_t row_id) {
  int64_t state = 0;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "state" FROM "vx_datas" WHERE "id" = ?)");
    query.Bind(1, row_id);
    if ((found = query.Step())) state = query.Int(0);
  });
  if (!error && !found) error = Error("no image row " + std::to_string(row_id));
  return {error ? 0 : state, error};
}

Result<std::string> ImagePathOf(db::Database& database, int64_t row_id) {
  std::string path;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "full_path" FROM "vx_datas" WHERE "id" = ?)");
    query.Bind(1, row_id);
    if ((found = query.Step())) path = query.Text(0);
  });
  if (!error && !found) error = Error("record not found");
  return {std::move(path), error};
}

// An id without a task is no error, and image rows still carrying that task id are deleted all the
// same.
Error DeleteTask(db::Database& database, int64_t task_id) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    db::Statement task(connection, R"(DELETE FROM "vx_tasks" WHERE "id" = ?)");
    task.Bind(1, task_id).Run();
    db::Statement rows(connection, R"(DELETE FROM "vx_datas" WHERE "task_id" = ?)");
    rows.Bind(1, task_id).Run();
    transaction.Commit();
  });
}

// January works too: month 0 becomes -1, which mktime turns into December of the year before.
int64_t OneMonthBefore(int64_t unix_seconds) {
  std::time_t now = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mon -= 1;  // mktime normalises the month and rolls a missing day over
  // Lets mktime work out daylight saving for the earlier date; keeping today's flag would shift
  // the result by an hour when the clocks changed in between.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

// The ids are collected first and deleted in a second step, so no query is still reading vx_tasks
// while its rows go. Nothing is reported to the caller.
void DeleteOldTasks(db::Database& database) {
  int64_t cutoff = OneMonthBefore(database.clock().Now());
  std::vector<int64_t> ids;
  db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "id" FROM "vx_tasks" WHERE "created_at" <= ? AND "watching" = 0)");
    query.Bind(1, cutoff);
    while (query.Step()) ids.push_back(query.Int(0));
  });
  // Also taken when the query failed before giving an id.
  if (ids.empty()) return;
  db::Try(database, [&](db::Connection& connection) {
    db::Transaction transaction(connection);
    db::Statement rows(connection, R"(DELETE FROM "vx_datas" WHERE "task_id" = ?)");
    db::Statement task(connection, R"(DELETE FROM "vx_tasks" WHERE "id" = ?)");
    for (int64_t id : ids) {
      // A failed single deletion is skipped; what succeeded is committed.
      try {
        rows.Bind(1, id).Run();
      } catch (const db::DbError&) {
      }
      // Needed after a failed run as well, or the next id could not be bound.
      rows.Reset();
      try {
        task.Bind(1, id).Run();
      } catch (const db::DbError&) {
      }
      task.Reset();
    }
    transaction.Commit();
  });
}

Result<ScannedFile> ReadScannedFile(db::Database& database, int64_t id) {
  ScannedFile file;
  bool found = false;
  Error error = db::Try(database, [&](db::Connection& connection) {
    db::Statement query(connection, R"(SELECT "file_dev", "file_ino", "size", "file_mtime_ns", "prepared"
                                       FROM "vx_datas" WHERE "id" = ?)");
    query.Bind(1, id);
    if (!query.Step()) return;
    found = true;
    // The selected order follows the members of FileIdentity: device, inode, size, time. The
    // insert statement has size first.
    file.identity = {query.Int(0), query.Int(1), query.Int(2), query.Int(3)};
    file.prepared = query.Int(4) != 0;
  });
  if (error) return {{}, error};
  if (!found) return {{}, Error("no image row " + std::to_string(id))};
  return {file, {}};
}

// InsertNewImagesOfTask compares a scanned file with what is stored here, so recording the
// client's own rewrite keeps the next scan from taking it for a change by the user. State and
// attempts are left alone, and an id without a row is no error.
Error RecordScannedFile(db::Database& database, int64_t id, const FileIdentity& identity, bool prepared) {
  return db::Try(database, [&](db::Connection& connection) {
    db::Statement update(connection, R"(UPDATE "vx_datas" SET "file_dev" = ?, "file_ino" = ?, "size" = ?,
                                          "file_mtime_ns" = ?, "prepared" = ?, "updated_at" = ? WHERE "id" = ?)");
    update.Bind(1, identity.dev)
        .Bind(2, identity.ino)
        .Bind(3, identity.size)
        .Bind(4, identity.mtime_ns)
        .Bind(5, int64_t{prepared ? 1 : 0})
        .Bind(6, database.clock().Now())
        .Bind(7, id);
    update.Run();
  });
}

}  // namespace vexilo
