// Which tasks the window tells the desktop about: each finished task once, none that were
// finished before the window started.
#include "platform/gtk/finished_tasks.h"

#include <gtest/gtest.h>

namespace vexilo::platform::gtk {
namespace {

TaskState Task(int64_t id, int64_t pending, int64_t uploaded, int64_t failed) {
  return {id, "/home/user/Pictures/album-" + std::to_string(id), pending, uploaded, failed};
}

std::vector<int64_t> Ids(const std::vector<TaskState>& tasks) {
  std::vector<int64_t> ids;
  for (const TaskState& task : tasks) ids.push_back(task.id);
  return ids;
}

TEST(FinishedTasks, EachTaskIsToldOnceWhenItsLastPendingRowLeaves) {
  FinishedTasks watch;
  // At start: task 1 finished already, task 2 under way, task 3 empty.
  EXPECT_EQ(Ids(watch.Update({Task(1, 0, 5, 1), Task(2, 3, 1, 0), Task(3, 0, 0, 0)})), std::vector<int64_t>{});
  EXPECT_EQ(Ids(watch.Update({Task(1, 0, 5, 1), Task(2, 1, 2, 1), Task(3, 0, 0, 0)})), std::vector<int64_t>{});
  // Task 2 finishes, with failures too; a task scanned and finished between two looks counts.
  EXPECT_EQ(Ids(watch.Update({Task(1, 0, 5, 1), Task(2, 0, 2, 2), Task(4, 0, 0, 7)})), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(Ids(watch.Update({Task(1, 0, 5, 1), Task(2, 0, 2, 2), Task(4, 0, 0, 7)})), std::vector<int64_t>{});
  // Retrying a finished task puts rows back to pending; its second end is not told again.
  EXPECT_EQ(Ids(watch.Update({Task(2, 2, 2, 0)})), std::vector<int64_t>{});
  EXPECT_EQ(Ids(watch.Update({Task(2, 0, 4, 0)})), std::vector<int64_t>{});
}

}  // namespace
}  // namespace vexilo::platform::gtk
