#include "pipeline/task_events.h"

#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {
namespace {

std::mutex g_listeners_mutex;
std::vector<TaskFinishedListener> g_listeners;

// Guards the settling of rows and g_batches.
std::mutex g_settle_mutex;

// The rows of a watched task settled since its last notice, and that notice.
struct Batch {
  int64_t uploaded = 0, failed = 0;
  int64_t number = 0;   // of the last batch told; 0: none yet
  int64_t told_at = 0;  // Unix seconds
};
// One entry per task watched while rows settled: a handful, since at most 32 are watched.
std::map<int64_t, Batch> g_batches;

std::vector<TaskFinishedListener> Listeners() {
  std::lock_guard lock(g_listeners_mutex);
  return g_listeners;
}

// The batch as told, when nothing of the task is pending and its last notice is a minute old.
std::optional<TaskFinished> DueBatch(const TaskTable& task, Batch& batch) {
  if (batch.uploaded + batch.failed == 0) return std::nullopt;
  Result<TaskCounts> counts = CountRowsByTaskID(task.ID);
  if (counts.error || counts.value.processed != counts.value.total) return std::nullopt;
  const int64_t now = clock::Now();
  if (batch.number > 0 && now - batch.told_at < kBatchNoticeSeconds) return std::nullopt;
  TaskFinished finished{task.ID, task.Path, batch.uploaded, batch.failed, ++batch.number};
  batch.uploaded = batch.failed = 0;
  batch.told_at = now;
  return finished;
}

// What the row's settling has to tell: its task as finished, or the batch of a watched task.
std::optional<TaskFinished> FinishedTaskOf(int64_t row_id) {
  Result<int64_t> task_id = TaskIdOfRow(row_id);
  if (task_id.error || task_id.value == 0) return std::nullopt;
  Result<TaskTable> task = FindTaskById(task_id.value);
  if (task.error || task.value.ID == 0) return std::nullopt;
  if (task.value.Watching) {
    Result<int64_t> state = StateOfRow(row_id);
    if (state.error) return std::nullopt;
    Batch& batch = g_batches[task.value.ID];
    ++(state.value == 1 ? batch.failed : batch.uploaded);
    return DueBatch(task.value, batch);
  }
  Result<TaskCounts> counts = CountRowsByTaskID(task_id.value);
  if (counts.error || counts.value.processed != counts.value.total) return std::nullopt;
  return TaskFinished{task.value.ID, task.value.Path, counts.value.processed - counts.value.failed,
                      counts.value.failed};
}

void Tell(const std::vector<TaskFinished>& told) {
  if (told.empty()) return;
  std::vector<TaskFinishedListener> listeners = Listeners();
  for (const TaskFinished& finished : told) {
    for (const TaskFinishedListener& listener : listeners) {
      try {
        listener(finished);
      } catch (const std::exception& e) {
        std::cout << std::string("task finished listener: ") + e.what() + "\n" << std::flush;
      }
    }
  }
}

}  // namespace

void OnTaskFinished(TaskFinishedListener listener) {
  if (!listener) return;
  std::lock_guard lock(g_listeners_mutex);
  g_listeners.push_back(std::move(listener));
}

void ClearTaskFinishedListenersForTest() {
  {
    std::lock_guard lock(g_listeners_mutex);
    g_listeners.clear();
  }
  std::lock_guard lock(g_settle_mutex);
  g_batches.clear();
}

Error SettleImageRow(int64_t row_id, const std::function<Error()>& write) {
  std::optional<TaskFinished> finished;
  {
    std::lock_guard lock(g_settle_mutex);
    if (Error error = write()) return error;
    if (Listeners().empty()) return {};
    finished = FinishedTaskOf(row_id);
  }
  if (finished) Tell({*finished});
  return {};
}

void TellHeldBatches() {
  std::vector<TaskFinished> told;
  {
    std::lock_guard lock(g_settle_mutex);
    for (auto it = g_batches.begin(); it != g_batches.end();) {
      Result<TaskTable> task = FindTaskById(it->first);
      if (task.error) {
        ++it;
        continue;
      }
      if (task.value.ID == 0) {  // deleted: nothing left to tell
        it = g_batches.erase(it);
        continue;
      }
      if (auto finished = DueBatch(task.value, it->second)) told.push_back(std::move(*finished));
      ++it;
    }
  }
  Tell(told);
}

}  // namespace vexilo
