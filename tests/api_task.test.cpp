// The task handlers, called directly against a real database.
#include "api/task_handlers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/clock.h"
#include "support/handler_env.h"

using namespace vexilo;

namespace {

// Percent expected for a task without rows, where there is no total to divide by.
constexpr int64_t kNoShare = std::numeric_limits<int64_t>::min();

// AddTask and Sql work on the database directly, while the handlers reach it through env.client(),
// so tests can prepare and check rows without relying on the code under test. Some tests count on
// ids starting at 1 in a new environment.
class ApiTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prune test states its times in Berlin local time, so the zone must not depend on the
    // machine. tzset makes the C library take up the new value.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Releases the time a test may have fixed with Set.
  void TearDown() override { env.clock().Set(std::nullopt); }

  // A task with the given numbers of pending, failed and uploaded rows.
  int64_t AddTask(int pending, int failed, int uploaded, int64_t created_at = 0) {
    // Zero stands for "now", so a task created at the epoch itself cannot be made here.
    if (created_at == 0) created_at = env.clock().Now();
    std::string when = std::to_string(created_at);
    Sql("INSERT INTO vx_tasks (path, created_at, updated_at) VALUES ('/pics', " + when + ", " + when + ")");
    // The highest id is the task just inserted, as nothing else adds tasks in between.
    int64_t id = std::stoll(Sql("SELECT max(id) FROM vx_tasks"));
    // File names restart at 0.png for each state, so AddTask(1, 1, 0) stores /pics/0.png twice
    // under one task.
    auto rows = [&](int count, int state) {
      for (int i = 0; i < count; ++i) {
        Sql("INSERT INTO vx_datas (task_id, full_path, state) VALUES (" + std::to_string(id) + ", '/pics/" +
            std::to_string(i) + ".png', " + std::to_string(state) + ")");
      }
    };
    rows(pending, 0);
    rows(failed, 1);
    rows(uploaded, 2);
    return id;
  }
  std::string Sql(const std::string& sql) const { return env.Sql(sql); }

  // Calls the handler with the task id as the query's only field.
  nlohmann::json WithTask(HttpResponse (*handler)(Client&, const HttpRequest&), int64_t id) {
    // The handler is called directly without routing, so one path serves for all of them.
    return test::EnvelopeOf(handler(env.client(), test::GetRequest("/api/task", {{"task_id", std::to_string(id)}})));
  }

  test::HandlerEnv env;
};

TEST_F(ApiTask, ProgressCountsTheTasksRows) {
  // Complete counts failed and uploaded rows together: 3 pending, 1 failed and 6 uploaded give 7
  // of 10, or 70 percent. The share is truncated, not rounded, so 57 of 100 comes out as 56.
  struct Case {
    int pending, failed, uploaded;
    int64_t total, complete, fail, percent;
  } cases[] = {
      {3, 1, 6, 10, 7, 1, 70},
      {71, 0, 29, 100, 29, 0, 28},  // 29 / 100 * 100 is 28.999..., truncated
      {43, 7, 50, 100, 57, 7, 56},
      {3, 0, 0, 3, 0, 0, 0},
      {0, 2, 1, 3, 3, 2, 100},
      {0, 0, 0, 0, 0, 0, kNoShare},
  };
  for (const auto& c : cases) {
    // Earlier tasks stay in the database, so a count that ignored the task id would be wrong from
    // the second case on.
    int64_t id = AddTask(c.pending, c.failed, c.uploaded);
    auto body = WithTask(TaskProgress, id);
    EXPECT_EQ(body["code"], 200);
    EXPECT_EQ(body["msg"], "success");
    EXPECT_EQ(body["data"], (nlohmann::json{{"total", c.total}, {"complete", c.complete}, {"fail", c.fail},
                                            {"percent", c.percent}}))
        << c.pending << "/" << c.failed << "/" << c.uploaded;
  }
}

TEST_F(ApiTask, PercentOfAnEmptyTaskIsTheSmallest64BitIntegerInTheBody) {
  int64_t id = AddTask(0, 0, 0);
  HttpResponse answer =
      TaskProgress(env.client(), test::GetRequest("/api/task/progress", {{"task_id", std::to_string(id)}}));
  // Searches the raw body, so the digits themselves are checked and not just a parsed number.
  EXPECT_NE(answer.body.find("\"percent\":-9223372036854775808"), std::string::npos) << answer.body;
}

// A lenient parse such as strtoll would read "1abc", " 1" and "1.0" as 1 and hit the existing
// task. The long row of nines does not fit into 64 bits.
TEST_F(ApiTask, AMalformedTaskIdSelectsNoTask) {
  AddTask(1, 0, 0);  // task 1 exists and must not be read or deleted
  // The query as the adapter decodes it.
  const test::Fields queries[] = {
      {},
      {{"task_id", ""}},
      {{"task_id", "abc"}},
      {{"task_id", "1abc"}},
      {{"task_id", " 1"}},
      {{"task_id", "1.0"}},
      {{"task_id", "0x1"}},
      {{"task_id", "99999999999999999999"}},
      {{"task_id", "任"}},
      {{"taskid", "1"}},
  };
  for (const auto& query : queries) {
    const std::string shown = query.empty() ? "(none)" : query[0].first + "=" + query[0].second;
    auto progress = test::EnvelopeOf(TaskProgress(env.client(), test::GetRequest("/api/task/progress", query)));
    EXPECT_EQ(progress["code"], 200) << shown;
    // A bad id is answered like a task without rows, with code 200 and not an error.
    EXPECT_EQ(progress["data"], (nlohmann::json{{"total", 0}, {"complete", 0}, {"fail", 0}, {"percent", kNoShare}}))
        << shown;
    EXPECT_EQ(test::EnvelopeOf(TaskDelete(env.client(), test::GetRequest("/api/task/delete", query)))["code"], 200)
        << shown;
    EXPECT_EQ(test::EnvelopeOf(TaskRetry(env.client(), test::GetRequest("/api/task/retry", query)))["code"], 200)
        << shown;
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas"), "1");
}

TEST_F(ApiTask, DeleteRefusesATaskInProgressOnly) {
  // In progress means pending rows beside finished ones, and a failed row counts as finished. So 1
  // pending and 1 failed is refused, while 3 pending alone has not started and may be deleted.
  struct Case {
    int pending, failed, uploaded;
    bool deleted;
  } cases[] = {
      {3, 1, 6, false},
      {1, 1, 0, false},
      {3, 0, 0, true},
      {0, 2, 3, true},
      {0, 0, 0, true},
  };
  for (const auto& c : cases) {
    int64_t id = AddTask(c.pending, c.failed, c.uploaded);
    std::string ident = std::to_string(id);
    auto body = WithTask(TaskDelete, id);
    if (c.deleted) {
      EXPECT_EQ(body, (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", ""}}));
      EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks WHERE id = " + ident), "0");
      EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE task_id = " + ident), "0");
    } else {
      EXPECT_EQ(body, (nlohmann::json{{"code", 500}, {"msg", "进行中的任务不能删除！"}, {"data", ""}}));
      EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks WHERE id = " + ident), "1");
      // A refusal must leave every row in place, not just the task.
      EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE task_id = " + ident),
                std::to_string(c.pending + c.failed + c.uploaded));
    }
  }
  // Deleting an id that does not exist counts as success.
  EXPECT_EQ(WithTask(TaskDelete, 424242)["code"], 200);
}

TEST_F(ApiTask, RetryTurnsFailedRowsBackToPending) {
  int64_t id = AddTask(1, 2, 3);
  int64_t other = AddTask(0, 1, 0);
  EXPECT_EQ(WithTask(TaskRetry, id), (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", ""}}));
  auto progress = WithTask(TaskProgress, id)["data"];
  EXPECT_EQ(progress["fail"], 0);
  // Before the retry 2 failed and 3 uploaded rows made 5 complete; with the failed ones pending
  // again only the 3 uploaded remain.
  EXPECT_EQ(progress["complete"], 3);
  // The other task's failed row keeps state 1, so the retry is limited to the given id.
  EXPECT_EQ(Sql("SELECT state FROM vx_datas WHERE task_id = " + std::to_string(other)), "1");
  // Nothing to retry is still success.
  EXPECT_EQ(WithTask(TaskRetry, id)["code"], 200);
}

TEST_F(ApiTask, ListHoldsTheTenNewestTasksNewestFirst) {
  const HttpRequest list = test::GetRequest("/api/task/list");
  // With no tasks the data is an empty array, not null or an empty text.
  EXPECT_EQ(test::EnvelopeOf(TaskList(env.client(), list)),
            (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", nlohmann::json::array()}}));
  // Creation times rise together with the ids, so the twelve tasks get ids 1 to 12 and the ten
  // newest are 12 down to 3.
  for (int i = 0; i < 12; ++i) AddTask(0, 0, 0, 1700000000 + i);
  auto data = test::EnvelopeOf(TaskList(env.client(), list))["data"];
  ASSERT_EQ(data.size(), 10u);
  EXPECT_EQ(data[0]["id"], 12);
  EXPECT_EQ(data[9]["id"], 3);
  EXPECT_EQ(data[0], (nlohmann::json{{"id", 12}, {"path", "/pics"}, {"number", 0}, {"state", 0},
                                     {"created_at", 1700000011}, {"updated_at", 1700000011}, {"watching", false}}));
}

TEST_F(ApiTask, PruneRemovesTasksOfAMonthAgoAndAnswersSuccess) {
  const HttpRequest prune = test::GetRequest("/api/task/optimizedtask");
  // The cutoff is a calendar month, here 31 days, and a task exactly on it is removed. The task
  // one day younger is 30 days old and stays, which a fixed 30-day limit would not allow.
  env.clock().Set(1718445600);  // 2024-06-15 12:00 in Berlin
  EXPECT_EQ(test::EnvelopeOf(OptimizedTask(env.client(), prune)),
            (nlohmann::json{{"code", 200}, {"msg", "success"}, {"data", ""}}));
  int64_t within = AddTask(2, 0, 0, 1715853600);  // 2024-05-16 12:00
  int64_t month = AddTask(0, 0, 1, 1715767200);  // 2024-05-15 12:00, exactly one month
  int64_t fresh = AddTask(1, 0, 0, 1718359200);
  EXPECT_EQ(test::EnvelopeOf(OptimizedTask(env.client(), prune))["code"], 200);
  // The inner query sorts the ids so that the joined text has a fixed order, here "1,3".
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM (SELECT id FROM vx_tasks ORDER BY id)"),
            std::to_string(within) + "," + std::to_string(fresh));
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_datas WHERE task_id = " + std::to_string(month)), "0");
}

TEST_F(ApiTask, StorageFailuresGiveTheFailureAnswers) {
  // A single pending row is not in progress, so the delete below is not refused for that reason
  // and gets as far as the storage failure.
  int64_t id = AddTask(1, 0, 0);
  Sql("DROP TABLE vx_datas");
  struct Case {
    const char* name;
    HttpResponse (*handler)(Client&, const HttpRequest&);
    std::string msg;
  } cases[] = {
      {"progress", TaskProgress, "获取失败"},
      {"retry", TaskRetry, "任务重试失败！"},
      {"delete", TaskDelete, "任务删除失败！"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithTask(c.handler, id), (nlohmann::json{{"code", 500}, {"msg", c.msg}, {"data", ""}})) << c.name;
  }
  // The failed delete must not have removed the task on its own.
  EXPECT_EQ(Sql("SELECT count(*) FROM vx_tasks"), "1");
  // Unlike the three handlers above, pruning still answers 200 with the row table gone.
  EXPECT_EQ(test::EnvelopeOf(OptimizedTask(env.client(), test::GetRequest("/api/task/optimizedtask")))["code"], 200);
  // Dropped last, because the count above still needs this table.
  Sql("DROP TABLE vx_tasks");
  EXPECT_EQ(test::EnvelopeOf(TaskList(env.client(), test::GetRequest("/api/task/list"))),
            (nlohmann::json{{"code", 500}, {"msg", "获取失败"}, {"data", ""}}));
}

}  // namespace
