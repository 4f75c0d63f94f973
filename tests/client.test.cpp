#include "pipeline/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/error_log.h"
#include "support/test_database.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinute = 1718445600;  // a :00 second

// The client's schedule runs the jobs at the ticks of its own clock, once started, and no
// more once stopped: a stopped client leaves its database alone.
TEST(Client, StartsTheScheduleOnceAndStopEndsIt) {
  test::TestDatabase db;
  SetLogPath((db.sandbox() / "vexilo.log").string());
  auto pending_row = [&](const std::string& name) {
    db.Query("INSERT INTO vx_datas (task_id, full_path, state, created_at, updated_at) VALUES (1, '" +
             (db.sandbox() / name).string() + "', 0, 1, 1)");
    return db.Query("SELECT max(id) FROM vx_datas");
  };
  auto state_of = [&](const std::string& id) { return db.Query("SELECT state FROM vx_datas WHERE id = " + id); };
  db.clock().Set(kMinute + 29);
  const std::string first = pending_row("missing-1.jpg");

  testing::internal::CaptureStdout();
  db.client().Start();
  db.client().Start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "定时任务启动成功\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state_of(first), "0") << "nothing runs before the first tick";

  // The folder job's run at :30 takes the row; its file is missing, so the row fails.
  db.clock().Set(kMinute + 30);
  EXPECT_TRUE(test::WaitFor([&] { return state_of(first) == "1"; }, 10s)) << state_of(first);

  db.client().Stop();
  const std::string second = pending_row("missing-2.jpg");
  db.clock().Set(kMinute + 60);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state_of(second), "0") << "a stopped client runs nothing";
}

// A handler that reached the folder watch may still be using it while the client stops and
// puts a fresh watch in its place: the one it holds stays alive until it lets go.
TEST(Client, TheWatchAHandlerHoldsOutlivesAStop) {
  test::TestDatabase db;
  SetLogPath((db.sandbox() / "vexilo.log").string());
  db.client().Start();
  std::atomic<bool> done{false};
  std::thread handler([&] {
    while (!done) {
      auto watch = db.client().watch();
      std::this_thread::sleep_for(1ms);
      EXPECT_EQ(watch->StateOf(1), WatchState::kOff);
    }
  });
  for (int i = 0; i < 20; ++i) {
    db.client().Stop();
    db.client().Start();
  }
  auto held = db.client().watch();
  db.client().Stop();
  EXPECT_EQ(held->StateOf(1), WatchState::kOff);
  EXPECT_NE(held, db.client().watch());
  done = true;
  handler.join();
}

}  // namespace
}  // namespace vexilo
