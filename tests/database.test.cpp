// The connection pool under concurrent writers, and the indexes behind every query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "model/image_rows.h"
#include "model/database.h"
#include "model/option.h"
#include "model/task.h"
#include "model/urls.h"
#include "pipeline/folder_job.h"
#include "support/test_database.h"

using namespace vexilo;

namespace {

// Page-sized junk has no SQLite header, so Open has to look inside the file to refuse it. The
// missing path must fail too, which shows that Open does not create a database where none exists.
TEST(Database, OpenFailsOnAFileThatIsNotADatabase) {
  test::Sandbox sandbox;
  test::WriteFile(sandbox / "junk.db3", std::string(4096, 'x'));
  const Clock clock;
  auto opened = db::Database::Open((sandbox / "junk.db3").string(), clock);
  EXPECT_TRUE(opened.error);
  EXPECT_TRUE(db::Database::Open((sandbox / "missing.db3").string(), clock).error);
}

TEST(Database, EveryConnectionGetsTheCacheSize) {
  test::TestDatabase database;
  // All three leases stay in the vector together, so the pool has to hand out three different
  // connections. Had each been returned before the next Acquire, one connection could have been
  // checked three times. SQLite keeps cache_size per connection.
  std::vector<db::Database::Lease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(database.db().Acquire());
  for (auto& lease : leases) {
    db::Statement query(*lease, "PRAGMA cache_size");
    ASSERT_TRUE(query.Step());
    EXPECT_EQ(query.Int(0), 100000);
  }
}

// A task of 200,000 rows deleted writes every freed page into the write-ahead log; an idle
// moment empties the file again, and the limit keeps it small after a checkpoint.
TEST(Database, TheLogShrinksAfterABigDeleteOnceTheClientIsIdle) {
  test::TestDatabase database;
  auto task = TaskInsertNew(database.db(), {0, "/p/big", 0, 0, 0, 0});
  ASSERT_FALSE(task.error);
  std::vector<DataTable> rows(200000);
  // Every row hangs on the one new task, so the single DeleteTask below frees the pages of all
  // 200,000.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].TaskID = task.value.ID;
    rows[i].FullPath = "/p/big/IMG_" + std::to_string(i) + ".jpg";
  }
  ASSERT_FALSE(DataInsertBatch(database.db(), rows).error);
  ASSERT_FALSE(DeleteTask(database.db(), task.value.ID));
  const std::filesystem::path wal = database.path().string() + "-wal";
  // This is the precondition of the test: unless the log has outgrown the limit here, finding it
  // empty later would prove nothing.
  ASSERT_GT(std::filesystem::file_size(wal), static_cast<uintmax_t>(db::Database::kJournalLimitBytes));
  UploadVexilo(database.client());  // a run of the folder job that finds nothing to upload
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_datas"), "0");
}

// Dozens of threads insert, update, count and delete at once: writers wait for each other,
// none fails with a busy or locked error.
TEST(Database, ConcurrentWritersNeverFail) {
  test::TestDatabase database;
  constexpr int kThreads = 32;
  std::atomic<int> errors{0};
  std::atomic<bool> stop{false};
  // The vector gets its full size at once, because atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> rounds(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      auto check = [&](const Error& error) {
        if (error) {
          ++errors;
          ADD_FAILURE() << error.message();
        }
      };
      while (!stop) {
        auto task = TaskInsert(database.db(), {0, "p" + std::to_string(t), 0, 0, 0, 0});
        check(task.error);
        DataTable row;
        row.TaskID = task.value;
        auto id = DataInsert(database.db(), row);
        check(id.error);
        DataTable done;
        done.State = 2;
        check(UpdateDataById(database.db(), id.value, done));
        check(CountRowsByTaskID(database.db(), task.value).error);
        check(InsertURLS(database.db(), "http://a/" + std::to_string(t) + "\nhttp://b\n"));
        // The 32 threads share four keys, eight threads to a key (0, 4, up to 28 all write k0), so
        // the same option is written from several sides at once.
        check(OptionSet(database.db(), "k" + std::to_string(t % 4), "v").error);
        check(FindDataTableByState(database.db()).error);
        // Eleven threads delete their own task again and five also clear old tasks, so deletes run
        // among the inserts of the others.
        if (t % 3 == 0) check(DeleteTask(database.db(), task.value));
        if (t % 7 == 0) DeleteOldTasks(database.db());
        ++rounds[t];
      }
    });
  }
  // A stress run of three seconds, longer where needed for every thread to do a few rounds.
  const auto started = std::chrono::steady_clock::now();
  // An EXPECT rather than an ASSERT: returning here would destroy threads that are still joinable,
  // which ends the process. The stop flag and the joins below must be reached even after a
  // timeout.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return std::chrono::steady_clock::now() - started >= std::chrono::seconds(3) &&
               std::all_of(rounds.begin(), rounds.end(), [](const std::atomic<int>& done) { return done >= 3; });
      },
      std::chrono::seconds(60)));
  stop = true;
  // The threads use locals of this test by reference, so they must end before it does. The error
  // count is final only after the last join.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_NE(database.Query("SELECT count(*) FROM vx_urls"), "0");
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  test::TestDatabase database;
  {
    // The inner scope ends without a commit. Locals die in reverse order, so the transaction rolls
    // back while the lease still holds its connection, and the count below sees the result.
    auto lease = database.db().Acquire();
    db::Transaction transaction(*lease);
    db::Statement(*lease, R"(INSERT INTO "vx_tasks" ("path") VALUES ('x'))").Run();
  }
  EXPECT_EQ(database.Query("SELECT count(*) FROM vx_tasks"), "0");
}

// No query of the system reads a whole table: each is served by a key or an index.
TEST(Database, QueriesUseIndexes) {
  test::TestDatabase database;
  const char* queries[] = {
      R"(SELECT count(*) FROM "vx_tasks" WHERE "path" = ?)",
      R"(SELECT "id" FROM "vx_tasks" WHERE "created_at" <= ?)",
      R"(SELECT * FROM "vx_tasks" ORDER BY "id" DESC LIMIT 10)",
      R"(SELECT * FROM "vx_datas" WHERE "state" = ? ORDER BY "id" ASC LIMIT 20)",
      R"(SELECT count(*) FROM "vx_datas" WHERE "task_id" = ? AND "state" != ?)",
      R"(SELECT count(*) FROM "vx_datas" WHERE "task_id" = ? AND "state" = ?)",
      R"(SELECT count(*), count(*) FILTER (WHERE "state" != 0), count(*) FILTER (WHERE "state" = 1)
         FROM "vx_datas" WHERE "task_id" = ?)",
      R"(SELECT * FROM "vx_datas" WHERE "task_id" = ? ORDER BY "id" ASC LIMIT 20 OFFSET 20)",
      R"(SELECT * FROM "vx_datas" WHERE "task_id" = ? AND "state" = 2 ORDER BY "id" ASC)",
      R"(SELECT * FROM "vx_tasks" WHERE "id" = ?)",
      R"(UPDATE "vx_datas" SET "state" = 0 WHERE "task_id" = ? AND "state" = ?)",
      R"(DELETE FROM "vx_datas" WHERE "task_id" = ?)",
      R"(SELECT * FROM "vx_urls" WHERE "state" = ? ORDER BY "id" ASC LIMIT 10)",
      R"(SELECT * FROM "vx_urls" ORDER BY "id" DESC LIMIT 13 OFFSET 13)",
      R"(UPDATE "vx_urls" SET "state" = 0 WHERE "state" = ? AND "created_at" BETWEEN ? AND ?)",
      R"(SELECT * FROM "vx_options" WHERE "key" = ? ORDER BY "id" ASC LIMIT 1)",
  };
  auto lease = database.db().Acquire();
  for (const char* sql : queries) {
    // EXPLAIN QUERY PLAN only describes the query, so the placeholders can stay unbound and the
    // UPDATE and DELETE change nothing. Column 3 holds the text of each step.
    db::Statement plan(*lease, std::string("EXPLAIN QUERY PLAN ") + sql);
    std::string steps;
    while (plan.Step()) steps += plan.Text(3) + "; ";
    // A temporary B-tree means that SQLite sorts the rows itself because no index delivers them in
    // the order asked for.
    EXPECT_EQ(steps.find("USE TEMP B-TREE"), std::string::npos) << sql << " -> " << steps;
    // "SCAN vx_tasks" alone counts as reading the table, while "SEARCH vx_tasks USING INDEX"
    // passes. Queries that list the newest ids first are exempt: they walk the key backwards and
    // stop at their LIMIT.
    bool scans_table = steps.find("SCAN ") != std::string::npos && steps.find("USING") == std::string::npos &&
                       std::string(sql).find("ORDER BY \"id\" DESC") == std::string::npos;
    EXPECT_FALSE(scans_table) << sql << " -> " << steps;
  }
}

}  // namespace
