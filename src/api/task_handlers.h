#pragma once

#include <cstdint>

#include "api/http_message.h"

namespace vexilo {

class Client;

// A task's progress, counted from its image rows.
struct TaskOne {
  int64_t Total = 0;
  int64_t Complete = 0;
  int64_t Fail = 0;
  int64_t Percent = 0;
};

void to_json(nlohmann::json& json, const TaskOne& progress);

// Share of processed rows, truncated: 29 of 100 gives 28 (the division comes first). A task
// without rows has no share; it reads as the smallest 64-bit integer.
int64_t ProgressPercent(int64_t complete, int64_t total);

HttpResponse TaskList(Client& client, const HttpRequest& request);
HttpResponse TaskProgress(Client& client, const HttpRequest& request);
HttpResponse TaskDelete(Client& client, const HttpRequest& request);
HttpResponse TaskRetry(Client& client, const HttpRequest& request);
HttpResponse OptimizedTask(Client& client, const HttpRequest& request);
// Form fields task_id and on (1 or 0): turns watching of the task's folder on or off.
HttpResponse TaskWatch(Client& client, const HttpRequest& request);

}  // namespace vexilo
