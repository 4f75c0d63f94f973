#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// Adds a listener for the rest of the process, at start-up before the jobs run. Listeners run
// on the upload worker's thread that settled the row, so they hand anything slow elsewhere.
void OnTaskFinished(TaskFinishedListener listener);
void ClearTaskFinishedListenersForTest();

// Settles an image row through `write` (its state 1 or 2) and, when that left no row of the
// row's task pending, tells every listener once. Settling and the check are serialised, so
// two workers that settle a task's last two rows at the same moment tell it once, not twice
// or never. In a watched task, new rows keep arriving: each batch is told when it settles,
// with its own counts, unless the task told one less than kBatchNoticeSeconds ago; then it
// waits for TellHeldBatches.
Error SettleImageRow(int64_t row_id, const std::function<Error()>& write);

// Tells the batches of watched tasks that settled within a minute of the task's last notice,
// once that minute has passed and nothing of the task is pending. Called at every tick.
void TellHeldBatches();

}  // namespace vexilo
