/*
 * Answers the task requests: each handler takes its fields from the query or the form, calls the
 * model or the folder watcher, and wraps the outcome in an envelope. Reported failures carry code
 * 500 and a text in the request's language, successes 200. The handlers keep no state of their
 * own; the database and the watcher are reached through the client.
 */
#include "api/task_handlers.h"

#include <cmath>
#include <limits>

#include "pipeline/client.h"
#include "base/messages.h"
#include "model/image_rows.h"
#include "model/task.h"
#include "pipeline/folder_watch_job.h"

namespace vexilo {

void to_json(nlohmann::json& json, const TaskOne& progress) {
  json = nlohmann::json{{"total", progress.Total},
                        {"complete", progress.Complete},
                        {"fail", progress.Fail},
                        {"percent", progress.Percent}};
}

int64_t ProgressPercent(int64_t complete, int64_t total) {
  // Converting NaN to an integer is undefined in C++: the empty task's value is produced here.
  if (total == 0) return std::numeric_limits<int64_t>::min();
  // Both counts become doubles first, since an integer division would give 0 for every unfinished
  // task. 7 of 8 gives 0.875, then 87.5, and the cast below cuts it to 87.
  double percent = static_cast<double>(complete) / static_cast<double>(total) * 100;
  if (!std::isfinite(percent)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(percent);
}

HttpResponse TaskList(Client& client, const HttpRequest& request) {
  auto tasks = GetLatestTasks(client.database());
  if (tasks.error) return Envelope(500, Text(Msg::kFetchFailed, request.language()));
  nlohmann::json list = tasks.value;
  // A watched task whose folder is not watched now says why ("" while it is watched).
  for (std::size_t i = 0; i < tasks.value.size(); ++i) {
    // The list was built from tasks.value, so index i means the same task in both. An unwatched
    // task gets no watch_paused key at all.
    if (tasks.value[i].Watching)
      list[i]["watch_paused"] = client.watch()->ReasonOf(tasks.value[i].ID, request.language());
  }
  return Envelope(200, "success", list);
}

HttpResponse TaskProgress(Client& client, const HttpRequest& request) {
  auto counts = CountRowsByTaskID(client.database(), ParseIntOrZero(request.Query("task_id")));
  if (counts.error) return Envelope(500, Text(Msg::kFetchFailed, request.language()));
  TaskOne progress{counts.value.total, counts.value.processed, counts.value.failed,
                   ProgressPercent(counts.value.processed, counts.value.total)};
  return Envelope(200, "success", progress);
}

HttpResponse TaskDelete(Client& client, const HttpRequest& request) {
  int64_t task_id = ParseIntOrZero(request.Query("task_id"));
  auto counts = CountRowsByTaskID(client.database(), task_id);  // a failed count reads as 0, 0, 0
  // A task counts as running while some but not all of its rows are processed: 3 of 10 is refused,
  // while 0 of 10 and 10 of 10 may be deleted.
  if (counts.value.processed > 0 && counts.value.processed < counts.value.total) {
    return Envelope(500, Text(Msg::kTaskInProgress, request.language()));
  }
  if (DeleteTask(client.database(), task_id)) return Envelope(500, Text(Msg::kTaskDeleteFailed, request.language()));
  // Comes after the deletion, so a failed one leaves the task's watching as it was.
  client.watch()->Forget(task_id);
  return Envelope(200, "success");
}

HttpResponse TaskRetry(Client& client, const HttpRequest& request) {
  if (UpdateDataByTaskID(client.database(), ParseIntOrZero(request.Query("task_id"))))
    return Envelope(500, Text(Msg::kTaskRetryFailed, request.language()));
  return Envelope(200, "success");
}

HttpResponse OptimizedTask(Client& client, const HttpRequest&) {
  DeleteOldTasks(client.database());
  return Envelope(200, "success");
}

HttpResponse TaskWatch(Client& client, const HttpRequest& request) {
  const std::string on = request.Form("on");
  // Any other value, an empty one included, is refused before the watcher is touched; otherwise
  // the comparison below would take it for "off".
  if (on != "1" && on != "0") return Envelope(500, Text(Msg::kWatchOnValue, request.language()));
  if (Error error = client.watch()->SetWatching(ParseIntOrZero(request.Form("task_id")), on == "1")) {
    return Envelope(500, TextOf(error, request.language()));
  }
  return Envelope(200, "success");
}

}  // namespace vexilo
