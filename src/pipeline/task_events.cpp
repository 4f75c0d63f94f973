/*
 * Writes the outcome of image rows and tells listeners when a task has nothing pending.
 * SettleImageRow writes and counts under settle_mutex_, then calls the listeners once it is
 * released. Watched tasks gather results in batches_, and TellHeldBatches later delivers those
 * held back by the notice interval. A separate change counter wakes threads waiting for a row to
 * move.
 */
#include "pipeline/task_events.h"

#include <exception>
#include <utility>

#include "base/error_log.h"
#include "base/row_state.h"
#include "model/database.h"
#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {

// Returns a copy, so listeners run without listeners_mutex_ held and may register others.
std::vector<TaskFinishedListener> TaskEvents::Listeners() const {
  std::lock_guard lock(listeners_mutex_);
  return listeners_;
}

// The batch as told, when nothing of the task is pending and its last notice is a minute old.
std::optional<TaskFinished> TaskEvents::DueBatch(db::Database& database, const TaskTable& task, Batch& batch) {
  if (batch.uploaded + batch.failed == 0) return std::nullopt;
  Result<TaskCounts> counts = CountRowsByTaskID(database, task.ID);
  if (counts.error || counts.value.processed != counts.value.total) return std::nullopt;
  const int64_t now = database.clock().Now();
  if (batch.number > 0 && now - batch.told_at < kBatchNoticeSeconds) return std::nullopt;
  // With 3 uploaded and 1 failed in a first batch, the notice carries 3, 1 and number 1; the
  // tallies then restart at zero but the number stays.
  TaskFinished finished{task.ID, task.Path, batch.uploaded, batch.failed, ++batch.number};
  batch.uploaded = batch.failed = 0;
  batch.told_at = now;
  return finished;
}

// What the row's settling has to tell: its task as finished, or the batch of a watched task.
std::optional<TaskFinished> TaskEvents::FinishedTaskOf(db::Database& database, int64_t row_id) {
  Result<int64_t> task_id = TaskIdOfRow(database, row_id);
  if (task_id.error || task_id.value == 0) return std::nullopt;
  Result<TaskTable> task = FindTaskById(database, task_id.value);
  if (task.error || task.value.ID == 0) return std::nullopt;
  if (task.value.Watching) {
    Result<int64_t> state = StateOfRow(database, row_id);
    if (state.error) return std::nullopt;
    Batch& batch = batches_[task.value.ID];
    // The state is read back after the write; anything but failed counts as uploaded.
    ++(state.value == row_state::kFailed ? batch.failed : batch.uploaded);
    return DueBatch(database, task.value, batch);
  }
  Result<TaskCounts> counts = CountRowsByTaskID(database, task_id.value);
  if (counts.error || counts.value.processed != counts.value.total) return std::nullopt;
  // Failed rows are part of processed: 10 processed with 2 failed gives 8 uploaded.
  return TaskFinished{task.value.ID, task.value.Path, counts.value.processed - counts.value.failed,
                      counts.value.failed};
}

void TaskEvents::Tell(const std::vector<TaskFinished>& told) const {
  if (told.empty()) return;
  std::vector<TaskFinishedListener> listeners = Listeners();
  for (const TaskFinished& finished : told) {
    for (const TaskFinishedListener& listener : listeners) {
      try {
        listener(finished);
      } catch (const std::exception& e) {
        WriteLog(std::string("task finished listener: ") + e.what());
      }
    }
  }
}

void TaskEvents::OnTaskFinished(TaskFinishedListener listener) {
  if (!listener) return;
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

Error TaskEvents::SettleImageRow(db::Database& database, int64_t row_id, const std::function<Error()>& write) {
  std::optional<TaskFinished> finished;
  {
    // The lock spans write and count; otherwise two workers settling the last two rows could both
    // see the task complete and tell it twice.
    std::lock_guard lock(settle_mutex_);
    Error error = write();
    // Runs before the error check, so waiters wake even when the write failed.
    RowChanged();
    if (error) return error;
    if (Listeners().empty()) return {};
    finished = FinishedTaskOf(database, row_id);
  }
  if (finished) Tell({*finished});
  return {};
}

void TaskEvents::TellHeldBatches(db::Database& database) {
  std::vector<TaskFinished> told;
  {
    std::lock_guard lock(settle_mutex_);
    for (auto it = batches_.begin(); it != batches_.end();) {
      Result<TaskTable> task = FindTaskById(database, it->first);
      if (task.error) {
        // An unreadable task keeps its tally for the next call.
        ++it;
        continue;
      }
      if (task.value.ID == 0) {  // deleted: nothing left to tell
        it = batches_.erase(it);
        continue;
      }
      if (auto finished = DueBatch(database, task.value, it->second)) told.push_back(std::move(*finished));
      ++it;
    }
  }
  Tell(told);
}

void TaskEvents::RowChanged() {
  {
    std::lock_guard lock(changes_mutex_);
    ++changes_;
  }
  changed_.notify_all();
}

uint64_t TaskEvents::RowChanges() const {
  std::lock_guard lock(changes_mutex_);
  return changes_;
}

// Take seen from RowChanges before looking at the rows: if it was 7 and a change makes it 8 before
// the wait, this returns at once.
void TaskEvents::WaitForRowChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(changes_mutex_);
  changed_.wait_until(lock, deadline, [&] { return changes_ != seen; });
}

}  // namespace vexilo
