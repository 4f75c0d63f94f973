#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexilo {

// A task whose last pending image row has just been settled (uploaded or failed).
struct TaskFinished {
  int64_t task_id = 0;
  std::string folder;
  int64_t uploaded = 0;
  int64_t failed = 0;
  // 0: the counts are the task's whole. From 1 on: the numbered batches of a watched task,
  // each with the counts of the rows settled since the batch before.
  int64_t batch = 0;
};

using TaskFinishedListener = std::function<void(const TaskFinished&)>;

// A watched task tells its batches at most this often; a batch that settles sooner waits.
inline constexpr int64_t kBatchNoticeSeconds = 60;

namespace db {
class Database;
}  // namespace db
struct TaskTable;

// What the upload workers tell as they settle rows: the tasks they finish, to the listeners,
// and any settled row, to whoever waits for one (the quick upload).
class TaskEvents {
 public:
  // Adds a listener for the rest of the client's life, before the jobs run. Listeners run on
  // the upload worker's thread that settled the row, so they hand anything slow elsewhere.
  void OnTaskFinished(TaskFinishedListener listener);

  // Settles an image row through `write` (its state 1 or 2) and, when that left no row of the
  // row's task pending, tells every listener once. Settling and the check are serialised, so
  // two workers that settle a task's last two rows at the same moment tell it once, not twice
  // or never. In a watched task, new rows keep arriving: each batch is told when it settles,
  // with its own counts, unless the task told one less than kBatchNoticeSeconds ago; then it
  // waits for TellHeldBatches.
  Error SettleImageRow(db::Database& database, int64_t row_id, const std::function<Error()>& write);

  // Tells the batches of watched tasks that settled within a minute of the task's last notice,
  // once that minute has passed and nothing of the task is pending. Called at every tick.
  void TellHeldBatches(db::Database& database);

  // A row was settled or postponed: waiters look at their rows again.
  void RowChanged();
  // The count of row changes so far, to wait from.
  uint64_t RowChanges() const;
  // Waits until a row changed after `seen`, or until `deadline`.
  void WaitForRowChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  // The rows of a watched task settled since its last notice, and that notice.
  struct Batch {
    int64_t uploaded = 0, failed = 0;
    int64_t number = 0;   // of the last batch told; 0: none yet
    int64_t told_at = 0;  // Unix seconds
  };

  std::vector<TaskFinishedListener> Listeners() const;
  std::optional<TaskFinished> DueBatch(db::Database& database, const TaskTable& task, Batch& batch);
  std::optional<TaskFinished> FinishedTaskOf(db::Database& database, int64_t row_id);
  void Tell(const std::vector<TaskFinished>& told) const;

  mutable std::mutex listeners_mutex_;
  std::vector<TaskFinishedListener> listeners_;
  std::mutex settle_mutex_;  // guards the settling of rows and batches_
  // One entry per task watched while rows settled: a handful, since at most 32 are watched.
  std::map<int64_t, Batch> batches_;
  mutable std::mutex changes_mutex_;
  mutable std::condition_variable changed_;
  uint64_t changes_ = 0;
};

}  // namespace vexilo
