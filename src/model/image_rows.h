#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/task.h"
#include "model/uploaded_link.h"

namespace vexilo {

namespace db {
class Database;
}  // namespace db

// One image file of a task, table vx_datas. State: a row_state value.
struct DataTable {
  int64_t ID = 0;
  int64_t TaskID = 0;
  UploadedLink Link;  // empty until uploaded
  std::string FullPath;
  int64_t State = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t Size = 0;
  // With Size, the identity of the file as the scan found it: device, inode and modification
  // time in nanoseconds (0: not recorded, as in rows of older clients). Written at insert;
  // the reads of whole rows leave them 0.
  int64_t FileDev = 0;
  int64_t FileIno = 0;
  int64_t FileMtimeNs = 0;
  // Attempts that ended without a result while the row stays pending (it waits to be tried again).
  int64_t Attempts = 0;
  // The name the user gave the image, which its links carry, where its file is named otherwise
  // (a copy numbered in the day's folder of images uploaded at once); empty: the file's own name.
  std::string LinkName;
};

struct TaskCounts {
  int64_t total = 0;
  int64_t processed = 0;
  int64_t failed = 0;
};

Result<int64_t> DataInsert(db::Database& database, DataTable row);
// Inserts all rows in one transaction: all or nothing. Returns the number inserted.
Result<int64_t> DataInsertBatch(db::Database& database, const std::vector<DataTable>& rows);
// Inserts the task and its image rows (each given the new task id) in one transaction: all
// or nothing. real_path is the folder's resolved path (see InsertTaskOn). Returns the task as
// stored.
Result<TaskTable> InsertTaskWithImages(db::Database& database, TaskTable task, std::vector<DataTable> rows,
                                       const std::string& real_path = "");
// The rows added to a folder's task, and that task.
struct AddedImages {
  TaskTable task;
  std::vector<int64_t> ids;  // in the order of the rows given
};
// Adds image rows to the task of a folder that the client fills itself: the oldest task whose
// real path is real_path, or a new one with the path when there is none. Finding and adding
// are one transaction, so two adders (two requests, or two processes) make one task.
Result<AddedImages> AddImagesToFolderTask(db::Database& database, const std::string& path, const std::string& real_path,
                                          std::vector<DataTable> rows);
// Adds to a task the rows whose file (FullPath) has no row of the task yet, and grows the
// task's number by as many, in one transaction. A task that no longer exists gets none. A file
// with a row that is not uploaded, whose identity (size, device, inode, modification time)
// differs from the one given, has its row made pending again for the file as it is now.
// Returns the number of rows added or made pending again.
Result<int64_t> InsertNewImagesOfTask(db::Database& database, int64_t task_id, std::vector<DataTable> rows);
// Of the given files, those that have a row of the task.
Result<std::set<std::string>> ImagePathsInTask(db::Database& database, int64_t task_id,
                                               const std::set<std::string>& full_paths);
// The 20 oldest pending rows (row_state::kPending).
Result<std::vector<DataTable>> FindDataTableByState(db::Database& database);
inline constexpr int64_t kTaskImagePageSize = 20;

struct DataPage {
  std::vector<DataTable> rows;
  int64_t count = 0;  // every row of the task
};

// One page (from 1) of the task's image rows, oldest first, with the task's row count.
Result<DataPage> FetchTaskImages(db::Database& database, int64_t task_id, int64_t page);
// Up to `limit` image rows of the task with ids above after_id, oldest first; with
// uploaded_only, those in state 2. A task's rows are read in such slices from 0 on.
Result<std::vector<DataTable>> FindDataByTask(db::Database& database, int64_t task_id, bool uploaded_only,
                                              int64_t after_id, int64_t limit);
// Writes the fields of values that are not zero or empty, and updated_at.
Error UpdateDataById(db::Database& database, int64_t id, const DataTable& values);
// Turns the task's failed rows back to pending.
Error UpdateDataByTaskID(db::Database& database, int64_t task_id);
Result<TaskCounts> CountRowsByTaskID(db::Database& database, int64_t task_id);
// The task an image row belongs to; 0 when no row has the id.
Result<int64_t> TaskIdOfRow(db::Database& database, int64_t row_id);
// The row's state; an error when no row has the id.
Result<int64_t> StateOfRow(db::Database& database, int64_t row_id);
// The file of the image row.
Result<std::string> ImagePathOf(db::Database& database, int64_t row_id);
// Deletes the task and its image rows in one transaction.
Error DeleteTask(db::Database& database, int64_t task_id);
// Deletes every task created one calendar month ago or earlier, with its image rows; a task
// whose folder is watched stays.
void DeleteOldTasks(db::Database& database);

// Which file a path led to, and in what state: device, inode, size in bytes and modification
// time in nanoseconds. A file replaced by another under the same name, or rewritten, has
// another identity.
struct FileIdentity {
  int64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
};

// The identity the scan recorded for an image row (all zero for rows of older clients),
// and whether the file on disk is already the client's own recompression (column prepared).
struct ScannedFile {
  FileIdentity identity;
  bool prepared = false;
};

// An id that names no image row is an error.
Result<ScannedFile> ReadScannedFile(db::Database& database, int64_t id);
// Records the file's identity as it is now: prepared after the client itself rewrote it
// (replace mode), so that the next attempt takes the file as it now is; not prepared after
// the user changed it meanwhile, so that the next attempt takes the new content as if the
// scan had found it.
Error RecordScannedFile(db::Database& database, int64_t id, const FileIdentity& identity, bool prepared);

// One calendar month before the given time, in local time; a day missing in that month rolls
// over into the next (31 March gives 3 March, or 2 March in a leap year).
int64_t OneMonthBefore(int64_t unix_seconds);

}  // namespace vexilo
