// The "task finished" event: a plain task is told once, a watched one batch by batch, at most
// once a minute.
#include "pipeline/task_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "model/image_rows.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

class TaskEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.clock().Set(kStart);
    db_.client().events().OnTaskFinished([this](const TaskFinished& task) { told_.push_back(task); });
  }
  void TearDown() override { db_.clock().Set(std::nullopt); }

  int64_t AddTask(bool watching) {
    db_.Query("INSERT INTO vx_tasks (path, watching) VALUES ('/pics', " + std::string(watching ? "1" : "0") + ")");
    return std::stoll(db_.Query("SELECT max(id) FROM vx_tasks"));
  }
  int64_t AddRow(int64_t task) {
    db_.Query("INSERT INTO vx_datas (task_id, full_path) VALUES (" + std::to_string(task) + ", '/pics/x.png')");
    return std::stoll(db_.Query("SELECT max(id) FROM vx_datas"));
  }
  // Settles the row as the upload does: uploaded (2) or failed (1).
  void Settle(int64_t row, int64_t state) {
    ASSERT_FALSE(db_.client().events().SettleImageRow(db_.db(), row, [&] {
      DataTable values;
      values.State = state;
      return UpdateDataById(db_.db(), row, values);
    }));
  }
  void At(int64_t seconds_after_start) { db_.clock().Set(kStart + seconds_after_start); }

  static constexpr int64_t kStart = 1700000000;
  test::TestDatabase db_;
  std::vector<TaskFinished> told_;
};

TEST_F(TaskEventsTest, APlainTaskIsToldOnceWithItsWholeCounts) {
  const int64_t task = AddTask(false);
  const int64_t a = AddRow(task), b = AddRow(task), c = AddRow(task);
  Settle(a, 2);
  Settle(b, 1);
  EXPECT_TRUE(told_.empty());
  Settle(c, 2);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].task_id, task);
  EXPECT_EQ(told_[0].uploaded, 2);
  EXPECT_EQ(told_[0].failed, 1);
  EXPECT_EQ(told_[0].batch, 0);
}

TEST_F(TaskEventsTest, AWatchedTaskTellsEachBatchWithItsCountsAtMostOnceAMinute) {
  const int64_t task = AddTask(true);
  const int64_t a = AddRow(task), b = AddRow(task);
  Settle(a, 2);
  EXPECT_TRUE(told_.empty());  // b is still pending
  Settle(b, 1);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0].batch, 1);
  EXPECT_EQ(told_[0].uploaded, 1);
  EXPECT_EQ(told_[0].failed, 1);

  // A batch that settles within the minute waits, and grows with the next while that is
  // pending; it is told once the minute is over and nothing is pending.
  At(30);
  Settle(AddRow(task), 2);
  db_.client().events().TellHeldBatches(db_.db());
  EXPECT_EQ(told_.size(), 1u);
  At(45);
  const int64_t d = AddRow(task);
  At(61);
  db_.client().events().TellHeldBatches(db_.db());
  EXPECT_EQ(told_.size(), 1u);
  At(70);
  Settle(d, 2);
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[1].batch, 2);
  EXPECT_EQ(told_[1].uploaded, 2);
  EXPECT_EQ(told_[1].failed, 0);

  // Held, then told by the tick after the minute.
  At(100);
  Settle(AddRow(task), 1);
  EXPECT_EQ(told_.size(), 2u);
  At(130);
  db_.client().events().TellHeldBatches(db_.db());
  ASSERT_EQ(told_.size(), 3u);
  EXPECT_EQ(told_[2].batch, 3);
  EXPECT_EQ(told_[2].uploaded, 0);
  EXPECT_EQ(told_[2].failed, 1);
  db_.client().events().TellHeldBatches(db_.db());
  EXPECT_EQ(told_.size(), 3u);
}

}  // namespace
}  // namespace vexilo
