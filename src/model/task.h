#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexilo {

namespace db {
class Database;
class Connection;
}

// One scanned folder, table vx_tasks.
struct TaskTable {
  int64_t ID = 0;
  std::string Path;
  int64_t Number = 0;
  int64_t State = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  // New images in the folder are taken as they arrive.
  bool Watching = false;
};

void to_json(nlohmann::json& json, const TaskTable& task);

Result<int64_t> TaskInsert(db::Database& database, TaskTable task);
// Inserts the task on a connection the caller holds (inside its transaction, if any): unset
// times become now, and the task gets its id. real_path is the scanned folder's resolved
// path, kept for the duplicate check ('' when not known). Throws db::DbError.
void InsertTaskOn(db::Connection& connection, TaskTable& task, int64_t now, const std::string& real_path = "");
// Returns the row as stored, with its id and times, and the insert's error.
Result<TaskTable> TaskInsertNew(db::Database& database, TaskTable task);
Result<int64_t> CountRowsByPath(db::Database& database, const std::string& path);
// The tasks of one folder: those whose recorded real path is real_path, and those of older
// clients, which recorded none, whose path is exactly path.
Result<int64_t> CountTasksOfFolder(db::Database& database, const std::string& real_path, const std::string& path);
Result<std::vector<TaskTable>> GetLatestTasks(db::Database& database);
// The task with the id; a task that does not exist reads as a row with id 0.
Result<TaskTable> FindTaskById(db::Database& database, int64_t id);

// A task's folder as its watch needs it: the path as scanned and the real path recorded then
// ('' for tasks of older clients).
struct TaskFolder {
  int64_t id = 0;
  std::string path;
  std::string real_path;
  bool watching = false;
};

// id 0 when no task has the id.
Result<TaskFolder> FindTaskFolder(db::Database& database, int64_t id);
// The watched tasks, oldest first, at most `limit`.
Result<std::vector<TaskFolder>> FindWatchedTasks(db::Database& database, int64_t limit);
Result<int64_t> CountWatchedTasks(db::Database& database);
// An id that names no task changes nothing.
Error SetTaskWatching(db::Database& database, int64_t id, bool on);

}  // namespace vexilo
