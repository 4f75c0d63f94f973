#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/window.h"

namespace vexilo::platform::gtk {

// Which tasks have just finished (every image row out of the pending state), each told once.
// Tasks already finished when the window starts are never told.
class FinishedTasks {
 public:
  // Takes the tasks as they are now and returns those that finished since the last call.
  std::vector<TaskState> Update(const std::vector<TaskState>& tasks) {
    std::vector<TaskState> finished;
    for (const TaskState& task : tasks) {
      const bool done = task.pending == 0 && task.uploaded + task.failed > 0;
      if (!done || !told_.insert(task.id).second) continue;
      if (!first_) finished.push_back(task);
    }
    first_ = false;
    return finished;
  }

 private:
  std::set<int64_t> told_;
  bool first_ = true;
};

}  // namespace vexilo::platform::gtk
