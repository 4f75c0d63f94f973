// Task and image row storage against a real SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "model/image_rows.h"
#include "model/task.h"
#include "support/fixtures.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

using test::LocalTime;

// GoogleTest builds a new fixture object for each test, so a test starts with its own database and
// its first task gets id 1. The literal ids below, such as 12, 3 and 22, rely on that.
class TaskStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times are built and compared below, so the zone is pinned; the last argument
    // overwrites a TZ already set, and tzset makes the C library read it again. Berlin changes to
    // summer time on 26 March 2023, so a month counted in seconds instead of by the calendar would
    // miss the expected hour.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Tests fix the clock and leave it fixed. TearDown also runs after a failed ASSERT has ended a
  // test early, so the fixed time is dropped in that case too.
  void TearDown() override { database.clock().Set(std::nullopt); }

  // EXPECT is used because ASSERT returns from the function without a value, which a function
  // returning an id cannot do.
  int64_t AddTask(const std::string& path = "C:/Pics") {
    auto id = TaskInsert(database.db(), {0, path, 0, 0, 0, 0});
    EXPECT_FALSE(id.error) << id.error.message();
    return id.value;
  }
  // Rows made here share one path, so tests tell them apart by id, task and state.
  int64_t AddRow(int64_t task, int64_t state) {
    DataTable row;
    row.TaskID = task;
    row.FullPath = "C:/Pics/a.jpg";
    row.State = state;
    return DataInsert(database.db(), row).value;
  }

  test::TestDatabase database;
};

TEST_F(TaskStore, InsertStampsTimesAndReturnsStoredRow) {
  database.clock().Set(1700000000);
  auto stored = TaskInsertNew(database.db(), {0, "D:/x", 0, 0, 0, 0});
  ASSERT_FALSE(stored.error);
  EXPECT_GT(stored.value.ID, 0);
  EXPECT_EQ(stored.value.CreatedAt, 1700000000);
  EXPECT_EQ(stored.value.UpdatedAt, 1700000000);
  // Read with plain SQL, so the stored columns are checked apart from the returned struct.
  EXPECT_EQ(database.Query("SELECT created_at || ',' || updated_at FROM vx_tasks"), "1700000000,1700000000");
  nlohmann::json json = stored.value;
  // nlohmann::json sorts object keys by default, which makes the dump one fixed string whatever
  // order the fields are written in.
  EXPECT_EQ(json.dump(), R"({"created_at":1700000000,"id":1,"number":0,"path":"D:/x","state":0,"updated_at":1700000000,"watching":false})");
}

TEST_F(TaskStore, LatestTasksAreTheTenNewest) {
  EXPECT_TRUE(GetLatestTasks(database.db()).value.empty());
  // Ids run from 1 to 12, so the ten newest are 12 down to 3, newest first, and tasks 1 and 2 drop
  // out.
  for (int i = 0; i < 12; ++i) AddTask("p" + std::to_string(i));
  auto latest = GetLatestTasks(database.db());
  ASSERT_EQ(latest.value.size(), 10u);
  EXPECT_EQ(latest.value.front().ID, 12);
  EXPECT_EQ(latest.value.back().ID, 3);
}

// Two tasks may share a path and both count. Neither letter case nor a trailing slash is evened
// out.
TEST_F(TaskStore, CountByPathComparesExactly) {
  AddTask("C:/Pics");
  AddTask("C:/Pics");
  EXPECT_EQ(CountRowsByPath(database.db(), "C:/Pics").value, 2);
  EXPECT_EQ(CountRowsByPath(database.db(), "c:/pics").value, 0);
  EXPECT_EQ(CountRowsByPath(database.db(), "C:/Pics/").value, 0);
}

TEST_F(TaskStore, TasksOfAFolderAreCountedByRealPathOrByPathWhenNoneWasRecorded) {
  // The last argument is stored as the real path, so these two tasks have different paths but one
  // real path, "/x".
  ASSERT_FALSE(InsertTaskWithImages(database.db(), {0, "/x/", 0, 0, 0, 0}, {}, "/x").error);
  ASSERT_FALSE(InsertTaskWithImages(database.db(), {0, "/link", 0, 0, 0, 0}, {}, "/x").error);
  AddTask("/x");  // an older client's task: no real path
  AddTask("/y");
  // The text "/x=" also shows that a real path not given is stored as empty text: with NULL the
  // joined text would be NULL, and group_concat would leave the task out.
  EXPECT_EQ(database.Query("SELECT group_concat(path || '=' || real_path, '|') FROM vx_tasks"), "/x/=/x|/link=/x|/x=|/y=");
  // The first text is compared with real paths, the second with the path of tasks that have none.
  // Here that makes two by real path plus the older client's "/x"; with "/x/." as the path the
  // older one no longer matches, which leaves 2.
  EXPECT_EQ(CountTasksOfFolder(database.db(), "/x", "/x").value, 3);
  EXPECT_EQ(CountTasksOfFolder(database.db(), "/x", "/x/.").value, 2);
  // A recorded real path is not compared by its path.
  EXPECT_EQ(CountTasksOfFolder(database.db(), "/z", "/x/").value, 0);
  EXPECT_EQ(CountTasksOfFolder(database.db(), "/y", "/y").value, 1);
  EXPECT_EQ(CountTasksOfFolder(database.db(), "/Y", "/Y").value, 0);
}

TEST_F(TaskStore, PendingRowsOldestFirstAtMostTwenty) {
  int64_t task = AddTask();
  // Ids 1 and 2 are settled rows that the query must pass over. The 25 pending rows have ids 3 to
  // 27, so the oldest twenty end at 22.
  AddRow(task, 1);
  AddRow(task, 2);
  for (int i = 0; i < 25; ++i) AddRow(task, 0);
  auto pending = FindDataTableByState(database.db());
  ASSERT_EQ(pending.value.size(), 20u);
  EXPECT_EQ(pending.value.front().ID, 3);
  EXPECT_EQ(pending.value.back().ID, 22);
  for (const auto& row : pending.value) EXPECT_EQ(row.State, 0);
}

TEST_F(TaskStore, CountsRetryAndPartialUpdate) {
  int64_t task = AddTask();
  std::vector<int64_t> rows;
  // Six uploaded (2), one failed (1) and three pending (0). Processed means any state but 0, so 6
  // + 1 = 7.
  for (int state : {2, 2, 2, 2, 2, 2, 1, 0, 0, 0}) rows.push_back(AddRow(task, state));
  auto counts = CountRowsByTaskID(database.db(), task);
  EXPECT_EQ(counts.value.total, 10);
  EXPECT_EQ(counts.value.processed, 7);
  EXPECT_EQ(counts.value.failed, 1);
  // An unknown task counts as zero rows.
  EXPECT_EQ(CountRowsByTaskID(database.db(), 999).value.total, 0);

  // rows[7] is the first of the three pending rows. It gets a link and a width first, then a write
  // that sets nothing but the state.
  DataTable links;
  links.Link.URL = "http://host/a.jpg";
  links.Link.ImageWidth = 10;
  links.State = 2;
  database.clock().Set(1800000000);
  ASSERT_FALSE(UpdateDataById(database.db(), rows[7], links));
  DataTable failed;
  failed.State = 1;
  ASSERT_FALSE(UpdateDataById(database.db(), rows[7], failed));
  // A state-only write keeps the stored links and sizes and refreshes updated_at.
  EXPECT_EQ(database.Query("SELECT url || ',' || image_width || ',' || state || ',' || updated_at FROM vx_datas WHERE id = " +
                           std::to_string(rows[7])),
            "http://host/a.jpg,10,1,1800000000");

  // Failed rows go back to pending. By now two have failed, the original one and rows[7], so
  // processed falls from 8 to the 6 uploaded rows, which stay as they are.
  ASSERT_FALSE(UpdateDataByTaskID(database.db(), task));
  counts = CountRowsByTaskID(database.db(), task);
  EXPECT_EQ(counts.value.failed, 0);
  EXPECT_EQ(counts.value.processed, 6);
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_datas WHERE state = 2"), "6");
}

// Every kind of write must show in the next read of the counts.
TEST_F(TaskStore, CountsFollowEveryWrite) {
  int64_t task = AddTask();
  std::vector<int64_t> rows;
  for (int state : {0, 0, 1}) rows.push_back(AddRow(task, state));
  // Counts the table directly, in the same "total,processed,failed" text as counted(), so the two
  // can be compared as strings.
  auto fresh = [&] {
    std::string t = std::to_string(task);
    return database.Query("SELECT count(*) || ',' || count(*) FILTER (WHERE state != 0) || ',' || "
                          "count(*) FILTER (WHERE state = 1) FROM vx_datas WHERE task_id = " + t);
  };
  auto counted = [&] {
    auto counts = CountRowsByTaskID(database.db(), task);
    EXPECT_FALSE(counts.error);
    return std::to_string(counts.value.total) + "," + std::to_string(counts.value.processed) + "," +
           std::to_string(counts.value.failed);
  };
  DataTable uploaded;
  uploaded.State = 2;
  std::vector<DataTable> batch(2);
  for (auto& row : batch) row.TaskID = task;
  // The order matters: the retry needs a failed row, which the third row supplies, and the delete
  // comes last because it removes what the others write to. An ASSERT that fails in one of these
  // lambdas leaves just the lambda, so the loop still compares the counts afterwards.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"insert", [&] { AddRow(task, 2); }},
      {"batch insert", [&] { ASSERT_FALSE(DataInsertBatch(database.db(), batch).error); }},
      {"state update", [&] { ASSERT_FALSE(UpdateDataById(database.db(), rows[0], uploaded)); }},
      {"retry", [&] { ASSERT_FALSE(UpdateDataByTaskID(database.db(), task)); }},
      {"delete", [&] { ASSERT_FALSE(DeleteTask(database.db(), task)); }},
  };
  EXPECT_EQ(counted(), fresh());
  for (const auto& [name, write] : writes) {
    // Reading before the write means that counts remembered from this read would be out of date
    // after it and show up in the next comparison.
    EXPECT_EQ(counted(), counted());
    write();
    EXPECT_EQ(counted(), fresh()) << "after " << name;
  }
  EXPECT_EQ(counted(), "0,0,0");
}

// Readers racing a writer may see any state on the way, never one from before the last write
// once it is done.
TEST_F(TaskStore, CountsAfterConcurrentWritesAreCurrent) {
  int64_t task = AddTask();
  std::vector<int64_t> rows;
  for (int i = 0; i < 60; ++i) rows.push_back(AddRow(task, 0));
  // The readers hold this by reference, so it has to outlive them; it is atomic because one thread
  // sets it while others read it.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) CountRowsByTaskID(database.db(), task);
    });
  }
  DataTable uploaded;
  uploaded.State = 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    // EXPECT, not ASSERT: leaving the function here would destroy threads that are not joined, and
    // that ends the whole program.
    EXPECT_FALSE(UpdateDataById(database.db(), rows[i], uploaded));
    // This thread is the sole writer, so after i + 1 updates exactly i + 1 rows are processed,
    // whatever the readers do meanwhile.
    EXPECT_EQ(CountRowsByTaskID(database.db(), task).value.processed, static_cast<int64_t>(i + 1));
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(CountRowsByTaskID(database.db(), task).value.processed, 60);
}

TEST_F(TaskStore, DeleteTaskRemovesTaskAndRowsTogether) {
  int64_t keep = AddTask("keep");
  int64_t gone = AddTask("gone");
  AddRow(keep, 0);
  AddRow(gone, 0);
  AddRow(gone, 2);
  ASSERT_FALSE(DeleteTask(database.db(), gone));
  // Deleting an id that does not exist is no error and touches nothing.
  ASSERT_FALSE(DeleteTask(database.db(), 12345));
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_tasks"), "1");
  EXPECT_EQ(database.Query("SELECT group_concat(task_id) FROM vx_datas"), std::to_string(keep));
}

TEST_F(TaskStore, OneMonthBeforeRollsMissingDaysOver) {
  struct Case {
    // 31 March 2023 goes back to 31 February, which rolls over by three days to 3 March; in the
    // leap year 2024 it rolls over by two, to 2 March.
    int year, month, day;
    int want_month, want_day;
  } cases[] = {{2023, 3, 31, 3, 3}, {2024, 3, 31, 3, 2}, {2023, 4, 15, 3, 15}, {2023, 1, 10, 12, 10}};
  for (const auto& c : cases) {
    int64_t got = OneMonthBefore(LocalTime(c.year, c.month, c.day, 10, 20, 30));
    // December is reached from January alone, so it is the one month that belongs to the year
    // before.
    int want_year = c.want_month == 12 ? c.year - 1 : c.year;
    EXPECT_EQ(got, LocalTime(want_year, c.want_month, c.want_day, 10, 20, 30)) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST_F(TaskStore, PruneDeletesTasksOfAMonthAgoWithTheirRows) {
  database.clock().Set(LocalTime(2023, 3, 15, 12, 0, 0));
  int64_t old_task = AddTask("old");
  AddRow(old_task, 2);
  database.clock().Set(LocalTime(2023, 3, 16, 12, 0, 0));
  int64_t newer = AddTask("newer");
  AddRow(newer, 2);
  // A month before this moment is 15 March 12:00, exactly the old task's time, so a task right at
  // the limit is deleted. The newer one, a day later, stays.
  database.clock().Set(LocalTime(2023, 4, 15, 12, 0, 0));
  DeleteOldTasks(database.db());
  EXPECT_EQ(database.Query("SELECT group_concat(path) FROM vx_tasks"), "newer");
  EXPECT_EQ(database.Query("SELECT group_concat(task_id) FROM vx_datas"), std::to_string(newer));
  DeleteOldTasks(database.db());  // nothing old left: no change
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_tasks"), "1");
}

TEST_F(TaskStore, BatchInsertIsAllOrNothing) {
  int64_t task = AddTask();
  auto batch = [&](const std::vector<std::string>& paths) {
    std::vector<DataTable> rows(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      rows[i].TaskID = task;
      rows[i].FullPath = paths[i];
    }
    return DataInsertBatch(database.db(), rows);
  };
  auto stored = [&] {
    // The inner query fixes the order that group_concat sees, and coalesce turns the NULL it gives
    // for an empty table into an empty text.
    return database.Query("SELECT coalesce(group_concat(full_path, '|'), '') FROM (SELECT full_path FROM vx_datas ORDER BY id)");
  };
  // RAISE(ABORT) makes SQLite undo the failing statement but keep earlier ones of the same
  // transaction, so rows inserted by earlier statements go away only if the batch itself rolls
  // back.
  database.Query("CREATE TRIGGER refuse BEFORE INSERT ON vx_datas WHEN NEW.full_path = 'refused' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

  // A row refused in the middle or at the end takes back the rows before it.
  for (const std::vector<std::string>& paths : {std::vector<std::string>{"a", "refused", "c"},
                                                std::vector<std::string>{"a", "b", "refused"}}) {
    auto refused = batch(paths);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error.message().find("refused by test"), std::string::npos) << refused.error.message();
    EXPECT_EQ(refused.value, 0);
    EXPECT_EQ(stored(), "");
  }

  // Following two refused batches, this also shows that a refusal leaves the database ready for
  // the next write. The value returned is the number of rows stored.
  auto inserted = batch({"a", "b", "c"});
  ASSERT_FALSE(inserted.error) << inserted.error.message();
  EXPECT_EQ(inserted.value, 3);
  EXPECT_EQ(stored(), "a|b|c");
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_datas WHERE task_id = " + std::to_string(task)), "3");

  // A refused batch leaves the rows stored before it alone.
  ASSERT_TRUE(batch({"d", "refused"}).error);
  EXPECT_EQ(stored(), "a|b|c");
}

}  // namespace
