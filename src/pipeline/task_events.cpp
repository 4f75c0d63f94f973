#include "pipeline/task_events.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {
namespace {

std::mutex g_listeners_mutex;
std::vector<TaskFinishedListener> g_listeners;

std::mutex g_settle_mutex;

std::vector<TaskFinishedListener> Listeners() {
  std::lock_guard lock(g_listeners_mutex);
  return g_listeners;
}

// The task as finished, when the row's settling left none of its rows pending.
std::optional<TaskFinished> FinishedTaskOf(int64_t row_id) {
  Result<int64_t> task_id = TaskIdOfRow(row_id);
  if (task_id.error || task_id.value == 0) return std::nullopt;
  Result<TaskCounts> counts = CountRowsByTaskID(task_id.value);
  if (counts.error || counts.value.processed != counts.value.total) return std::nullopt;
  Result<TaskTable> task = FindTaskById(task_id.value);
  if (task.error || task.value.ID == 0) return std::nullopt;
  return TaskFinished{task.value.ID, task.value.Path, counts.value.processed - counts.value.failed,
                      counts.value.failed};
}

}  // namespace

void OnTaskFinished(TaskFinishedListener listener) {
  if (!listener) return;
  std::lock_guard lock(g_listeners_mutex);
  g_listeners.push_back(std::move(listener));
}

void ClearTaskFinishedListenersForTest() {
  std::lock_guard lock(g_listeners_mutex);
  g_listeners.clear();
}

Error SettleImageRow(int64_t row_id, const std::function<Error()>& write) {
  std::optional<TaskFinished> finished;
  {
    std::lock_guard lock(g_settle_mutex);
    if (Error error = write()) return error;
    if (Listeners().empty()) return {};
    finished = FinishedTaskOf(row_id);
  }
  if (!finished) return {};
  for (const TaskFinishedListener& listener : Listeners()) {
    try {
      listener(*finished);
    } catch (const std::exception& e) {
      std::cout << std::string("task finished listener: ") + e.what() + "\n" << std::flush;
    }
  }
  return {};
}

}  // namespace vexilo
