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
};

using TaskFinishedListener = std::function<void(const TaskFinished&)>;

// Adds a listener for the rest of the process, at start-up before the jobs run. Listeners run
// on the upload worker's thread that settled the row, so they hand anything slow elsewhere.
void OnTaskFinished(TaskFinishedListener listener);
void ClearTaskFinishedListenersForTest();

// Settles an image row through `write` (its state 1 or 2) and, when that left no row of the
// row's task pending, tells every listener once. Settling and the check are serialised, so
// two workers that settle a task's last two rows at the same moment tell it once, not twice
// or never.
Error SettleImageRow(int64_t row_id, const std::function<Error()>& write);

}  // namespace vexilo
