// Watched folders: real folders, real files, the watch's own thread, a real database.
#include "pipeline/folder_watch_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/task_handlers.h"
#include "base/clock.h"
#include "image/compress.h"
#include "model/image_rows.h"
#include "pipeline/scan.h"
#include "support/fixtures.h"
#include "support/handler_env.h"

namespace vexilo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short waits where the test needs no real settling time.
FolderWatchOptions QuickOptions() {
  FolderWatchOptions options;
  options.settle = 200ms;
  options.ticking = false;
  return options;
}

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }

  // A task of the folder, made by the scan itself, so that its rows name their files as a
  // scan's do.
  int64_t ScanTask(const fs::path& folder) {
    ScanResult scanned = RunScan(env_.db(), folder.string());
    EXPECT_EQ(scanned.outcome, ScanOutcome::kSuccess) << scanned.error.message();
    return scanned.task.ID;
  }
  std::string Sql(const std::string& sql) const { return env_.Sql(sql); }
  int64_t Rows(int64_t task) const {
    return std::stoll(Sql("SELECT count(*) FROM vx_datas WHERE task_id = " + std::to_string(task)));
  }
  // The names of the task's files, in row order.
  std::vector<std::string> Names(int64_t task) const {
    auto rows = FindDataByTask(env_.db(), task, false, 0, 100000);
    std::vector<std::string> names;
    for (const DataTable& row : rows.value) names.push_back(fs::path(row.FullPath).filename().string());
    return names;
  }
  int Occurrences(const std::string& text, const std::string& part) const {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  // Waits until the task has `count` rows and nothing waits to settle.
  bool WaitForRows(const FolderWatchJob& job, int64_t task, int64_t count, std::chrono::milliseconds timeout = 10s) {
    return test::WaitFor([&] { return Rows(task) >= count && job.PendingNames() == 0; }, timeout) &&
           Rows(task) == count;
  }

  test::HandlerEnv env_;
  const fs::path folder_ = env_.files() / "photos";
};

// A file still being written is not taken: it goes as a row once whole, and only once.
TEST_F(FolderWatchTest, AFileWrittenInTwoHalvesIsTakenOnceWhole) {
  const int64_t task = ScanTask(folder_);
  FolderWatchOptions options;  // the real settle time, two seconds
  options.ticking = false;
  FolderWatchJob job(env_.client(), options);
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));

  const std::string jpeg = test::MakeJpeg(64, 64);
  const std::string path = (folder_ / "camera.jpg").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const size_t half = jpeg.size() / 2;
  ASSERT_EQ(::write(fd, jpeg.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Rows(task), 0);
  ASSERT_EQ(::write(fd, jpeg.data() + half, jpeg.size() - half), static_cast<ssize_t>(jpeg.size() - half));
  ::close(fd);

  ASSERT_TRUE(WaitForRows(job, task, 1));
  EXPECT_EQ(Sql("SELECT size FROM vx_datas WHERE task_id = " + std::to_string(task)), std::to_string(jpeg.size()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(Sql("SELECT file_ino FROM vx_datas WHERE task_id = " + std::to_string(task)),
            std::to_string(static_cast<int64_t>(info.st_ino)));
  EXPECT_EQ(Sql("SELECT number FROM vx_tasks WHERE id = " + std::to_string(task)), "1");
  EXPECT_EQ(Sql("SELECT state FROM vx_datas WHERE task_id = " + std::to_string(task)), "0");
}

// Files that arrive by a move or a rename are taken; what a scan would not take is not.
TEST_F(FolderWatchTest, TakesWhatTheScanWouldTakeHoweverItArrives) {
  test::WriteFile(folder_ / "before.jpg", test::MakeJpeg(8, 8));
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));

  // Not taken: a file in a subfolder, another extension, a FIFO and a folder under an image's
  // name, a file one byte over the size limit.
  fs::create_directories(folder_ / "sub");
  test::WriteFile(folder_ / "sub" / "inner.jpg", test::MakeJpeg(8, 8));
  test::WriteFile(folder_ / "notes.txt", "text");
  ASSERT_EQ(::mkfifo((folder_ / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(folder_ / "album.png");
  {
    int fd = ::open((folder_ / "huge.jpg").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaxScanFileSize + 1), 0);
    ::close(fd);
  }
  // Taken: a file moved in from elsewhere, one renamed from a temporary name, and one whose
  // name differs from a scanned one in case only.
  const fs::path outside = env_.files() / "outside.png";
  test::WriteFile(outside, test::MakePng(8, 8));
  fs::rename(outside, folder_ / "moved.png");
  test::WriteFile(folder_ / "export.tmp", test::MakeJpeg(9, 9));
  fs::rename(folder_ / "export.tmp", folder_ / "export.jpg");
  test::WriteFile(folder_ / "BEFORE.JPG", test::MakeJpeg(10, 10));

  ASSERT_TRUE(WaitForRows(job, task, 4)) << Rows(task);
  // Files that settle together are added in name order, as a scan adds them.
  EXPECT_EQ(Names(task), (std::vector<std::string>{"before.jpg", "BEFORE.JPG", "export.jpg", "moved.png"}));
  EXPECT_EQ(Sql("SELECT number FROM vx_tasks WHERE id = " + std::to_string(task)), "3");
}

// More names than the watch holds at once: it keeps a bounded number waiting, and what found
// no room is taken from a listing of the folder, as after the system's queue overflowed.
TEST_F(FolderWatchTest, ABurstBeyondWhatIsHeldIsTakenFromListings) {
  const int64_t task = ScanTask(folder_);
  FolderWatchOptions options = QuickOptions();
  options.settle = 100ms;
  options.max_pending_names = 100;
  FolderWatchJob job(env_.client(), options);
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));

  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) test::WriteFile(folder_ / ("burst" + std::to_string(i) + ".png"), "png bytes");

  size_t most_held = 0;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        most_held = std::max(most_held, job.PendingNames());
        return Rows(task) >= kFiles && job.PendingNames() == 0;
      },
      60s));
  EXPECT_LE(most_held, 100u);
  EXPECT_EQ(Rows(task), kFiles);
  EXPECT_EQ(Sql("SELECT count(DISTINCT full_path) FROM vx_datas WHERE task_id = " + std::to_string(task)),
            std::to_string(kFiles));
  EXPECT_EQ(Sql("SELECT number FROM vx_tasks WHERE id = " + std::to_string(task)), std::to_string(kFiles));
}

// Watching is recorded with the task: the next start lists the folder and takes what arrived
// while the client was stopped, and nothing twice.
TEST_F(FolderWatchTest, ARestartTakesWhatArrivedWhileStopped) {
  test::WriteFile(folder_ / "scanned.jpg", test::MakeJpeg(8, 8));
  const int64_t task = ScanTask(folder_);
  {
    FolderWatchJob job(env_.client(), QuickOptions());
    job.Start();
    ASSERT_FALSE(job.SetWatching(task, true));
    test::WriteFile(folder_ / "first.jpg", test::MakeJpeg(8, 8));
    ASSERT_TRUE(WaitForRows(job, task, 2));
  }
  EXPECT_EQ(Sql("SELECT watching FROM vx_tasks WHERE id = " + std::to_string(task)), "1");
  test::WriteFile(folder_ / "while-stopped-1.png", test::MakePng(8, 8));
  test::WriteFile(folder_ / "while-stopped-2.png", test::MakePng(8, 8));

  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  EXPECT_EQ(job.StateOf(task), WatchState::kWatching);
  ASSERT_TRUE(WaitForRows(job, task, 4));
  EXPECT_EQ(Names(task),
            (std::vector<std::string>{"scanned.jpg", "first.jpg", "while-stopped-1.png", "while-stopped-2.png"}));
}

// A folder that disappears pauses its watch with one log line, is looked for at every tick,
// and is listed when it is back (moved back: the same folder).
TEST_F(FolderWatchTest, AFolderMovedAwayAndBroughtBackIsWatchedAgain) {
  test::WriteFile(folder_ / "old.jpg", test::MakeJpeg(8, 8));
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));

  const fs::path away = env_.files() / "away";
  fs::rename(folder_, away);
  ASSERT_TRUE(test::WaitFor([&] { return job.StateOf(task) == WatchState::kPaused; }));
  job.Tick();
  job.Tick();
  EXPECT_EQ(job.StateOf(task), WatchState::kPaused);
  EXPECT_EQ(job.ReasonOf(task), "文件夹不存在！");
  EXPECT_EQ(Occurrences(env_.Log(), "文件夹监视暂停:"), 1) << env_.Log();
  EXPECT_NE(env_.Log().find(folder_.string()), std::string::npos);

  test::WriteFile(away / "new.jpg", test::MakeJpeg(8, 8));
  fs::rename(away, folder_);
  job.Tick();
  EXPECT_EQ(job.ReasonOf(task), "");
  EXPECT_EQ(job.StateOf(task), WatchState::kWatching);
  ASSERT_TRUE(WaitForRows(job, task, 2));
  test::WriteFile(folder_ / "after.jpg", test::MakeJpeg(8, 8));
  ASSERT_TRUE(WaitForRows(job, task, 3));
  EXPECT_EQ(Names(task), (std::vector<std::string>{"old.jpg", "new.jpg", "after.jpg"}));
  EXPECT_EQ(Occurrences(env_.Log(), "文件夹监视暂停:"), 1);
}

// A watched folder whose place is taken by another one, a symlink to elsewhere or a new folder
// of the same name, is not followed there: the task stays paused and says why.
TEST_F(FolderWatchTest, AFolderReplacedByAnotherStaysPaused) {
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));
  const fs::path elsewhere = env_.files() / "elsewhere";
  fs::create_directories(elsewhere);
  test::WriteFile(elsewhere / "private.jpg", test::MakeJpeg(8, 8));

  fs::rename(folder_, env_.files() / "moved");
  ASSERT_TRUE(test::WaitFor([&] { return job.StateOf(task) == WatchState::kPaused; }));
  fs::create_directory_symlink(elsewhere, folder_);
  job.Tick();
  EXPECT_EQ(job.StateOf(task), WatchState::kPaused);
  EXPECT_EQ(job.ReasonOf(task), "文件夹已被替换为另一个文件夹");

  fs::remove(folder_);
  fs::create_directories(folder_);
  test::WriteFile(folder_ / "other.jpg", test::MakeJpeg(8, 8));
  job.Tick();
  EXPECT_EQ(job.StateOf(task), WatchState::kPaused);
  EXPECT_EQ(job.ReasonOf(task), "文件夹已被替换为另一个文件夹");
  std::this_thread::sleep_for(400ms);  // two settle times
  EXPECT_EQ(Rows(task), 0);
}

// A file taken half-written fails; once its writer finishes, it is taken again as it is now.
TEST_F(FolderWatchTest, AFileThatFailedIsTakenAgainOnceItChanges) {
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));
  const std::string jpeg = test::MakeJpeg(64, 64);
  const fs::path path = folder_ / "slow.jpg";
  test::WriteFile(path, jpeg.substr(0, jpeg.size() / 2));
  ASSERT_TRUE(WaitForRows(job, task, 1));
  const std::string row = "FROM vx_datas WHERE task_id = " + std::to_string(task);
  // What the upload made of the half: a failed decode, after an attempt.
  Sql("UPDATE vx_datas SET state = 1, attempts = 2, sha256 = 'half' WHERE task_id = " + std::to_string(task));

  test::WriteFile(path, jpeg);
  ASSERT_TRUE(test::WaitFor([&] { return Sql("SELECT state " + row) == "0"; }, 10s));
  EXPECT_EQ(Rows(task), 1);
  EXPECT_EQ(Sql("SELECT size || ',' || attempts || ',' || sha256 " + row), std::to_string(jpeg.size()) + ",0,");
  EXPECT_EQ(Sql("SELECT number FROM vx_tasks WHERE id = " + std::to_string(task)), "1");

  // Uploaded, it is not taken again whatever happens to the file.
  Sql("UPDATE vx_datas SET state = 2 WHERE task_id = " + std::to_string(task));
  test::WriteFile(path, test::MakeJpeg(32, 32));
  std::this_thread::sleep_for(600ms);  // three settle times
  EXPECT_EQ(Sql("SELECT state || ',' || size " + row), "2," + std::to_string(jpeg.size()));
}

// Without a watcher at start (no descriptor left for one here, as when the account's inotify
// instances are used up), the watched folders wait paused with the reason, and the next tick
// that can make a watcher watches them.
TEST_F(FolderWatchTest, AWatcherThatCouldNotBeMadeIsTriedAgainAtTheTick) {
  const int64_t task = ScanTask(folder_);
  Sql("UPDATE vx_tasks SET watching = 1 WHERE id = " + std::to_string(task));
  std::unique_ptr<FolderWatchJob> job;
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    struct rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    job = std::make_unique<FolderWatchJob>(env_.client(), QuickOptions());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  job->Start();
  EXPECT_EQ(job->StateOf(task), WatchState::kPaused);
  EXPECT_EQ(job->ReasonOf(task).rfind("无法监视该文件夹：", 0), 0u) << job->ReasonOf(task);

  job->Tick();
  EXPECT_EQ(job->StateOf(task), WatchState::kWatching);
  EXPECT_EQ(job->ReasonOf(task), "");
  test::WriteFile(folder_ / "arrived.jpg", test::MakeJpeg(8, 8));
  ASSERT_TRUE(WaitForRows(*job, task, 1));
}

TEST_F(FolderWatchTest, ASwitchedOffFolderTakesNothing) {
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));
  ASSERT_FALSE(job.SetWatching(task, false));
  EXPECT_EQ(job.StateOf(task), WatchState::kOff);
  EXPECT_EQ(Sql("SELECT watching FROM vx_tasks WHERE id = " + std::to_string(task)), "0");

  test::WriteFile(folder_ / "ignored.jpg", test::MakeJpeg(8, 8));
  std::this_thread::sleep_for(600ms);  // three settle times
  EXPECT_EQ(Rows(task), 0);
  EXPECT_EQ(job.PendingNames(), 0u);
}

// Replace mode rewrites a photo through a hidden temporary file renamed over it: the photo
// has its row, and the temporary file is no image.
TEST_F(FolderWatchTest, TheClientsOwnRewriteOfAPhotoAddsNothing) {
  const fs::path photo = folder_ / "photo.jpg";
  test::WriteFile(photo, test::MakeJpeg(256, 256));
  const int64_t task = ScanTask(folder_);
  FolderWatchJob job(env_.client(), QuickOptions());
  job.Start();
  ASSERT_FALSE(job.SetWatching(task, true));
  ASSERT_TRUE(WaitForRows(job, task, 1));

  struct stat before {};
  ASSERT_EQ(::stat(photo.c_str(), &before), 0);
  ASSERT_FALSE(CompressImage(photo.string()));
  struct stat after {};
  ASSERT_EQ(::stat(photo.c_str(), &after), 0);
  ASSERT_NE(after.st_ino, before.st_ino) << "the photo was not rewritten";
  // A later arrival, taken after the rewrite's events were handled.
  test::WriteFile(folder_ / "later.jpg", test::MakeJpeg(8, 8));

  ASSERT_TRUE(WaitForRows(job, task, 2));
  EXPECT_EQ(Names(task), (std::vector<std::string>{"photo.jpg", "later.jpg"}));
}

// The endpoint, called as the server calls it, on the client's watch.
class FolderWatchApiTest : public FolderWatchTest {
 protected:
  nlohmann::json Watch(const std::string& task_id, const std::string& on) {
    return test::EnvelopeOf(
        TaskWatch(env_.client(), test::PostRequest("/api/task/watch", {{"task_id", task_id}, {"on", on}})));
  }
  nlohmann::json Watch(int64_t task_id, bool on) { return Watch(std::to_string(task_id), on ? "1" : "0"); }
  int64_t NewTask(int i) {
    const fs::path folder = env_.files() / ("folder" + std::to_string(i));
    fs::create_directories(folder);
    return ScanTask(folder);
  }
};

TEST_F(FolderWatchApiTest, AtMostThirtyTwoFoldersAreWatched) {
  std::vector<int64_t> tasks;
  for (int i = 0; i < 33; ++i) tasks.push_back(NewTask(i));
  for (int i = 0; i < 32; ++i) {
    auto answer = Watch(tasks[i], true);
    ASSERT_EQ(answer["code"], 200) << i << answer.dump();
    EXPECT_EQ(answer["msg"], "success");
  }
  EXPECT_EQ(Watch(tasks[0], true)["code"], 200);  // on again: still 32

  auto refused = Watch(tasks[32], true);
  EXPECT_EQ(refused["code"], 500);
  EXPECT_EQ(refused["msg"], "最多同时监视 32 个文件夹");
  EXPECT_EQ(env_.client().watch()->StateOf(tasks[32]), WatchState::kOff);
  EXPECT_EQ(Sql("SELECT watching FROM vx_tasks WHERE id = " + std::to_string(tasks[32])), "0");

  // A task switched off or deleted frees its place.
  EXPECT_EQ(Watch(tasks[5], false)["code"], 200);
  EXPECT_EQ(Watch(tasks[32], true)["code"], 200);
  EXPECT_EQ(Watch(NewTask(33), true)["msg"], "最多同时监视 32 个文件夹");
  auto deleted = test::EnvelopeOf(
      TaskDelete(env_.client(), test::GetRequest("/api/task/delete", {{"task_id", std::to_string(tasks[6])}})));
  ASSERT_EQ(deleted["code"], 200);
  EXPECT_EQ(env_.client().watch()->StateOf(tasks[6]), WatchState::kOff);
  EXPECT_EQ(Watch(NewTask(34), true)["code"], 200);
}

TEST_F(FolderWatchApiTest, UnknownTasksAndMalformedFieldsAreRefused) {
  const int64_t task = NewTask(0);
  struct Case {
    std::string task_id, on, msg;
  } cases[] = {
      {"999", "1", "任务不存在！"},
      {"abc", "1", "任务不存在！"},
      {"", "0", "任务不存在！"},
      {"-1", "1", "任务不存在！"},
      {std::to_string(task), "2", "参数 on 只能是 1 或 0！"},
      {std::to_string(task), "", "参数 on 只能是 1 或 0！"},
      {std::to_string(task), "yes", "参数 on 只能是 1 或 0！"},
  };
  for (const Case& c : cases) {
    auto answer = Watch(c.task_id, c.on);
    EXPECT_EQ(answer["code"], 500) << c.task_id << "/" << c.on;
    EXPECT_EQ(answer["msg"], c.msg) << c.task_id << "/" << c.on;
  }
  // A task whose folder is gone cannot be switched on.
  fs::remove_all(env_.files() / "folder0");
  auto missing = Watch(task, true);
  EXPECT_EQ(missing["code"], 500);
  EXPECT_EQ(missing["msg"], "文件夹不存在！");
  EXPECT_EQ(Sql("SELECT watching FROM vx_tasks WHERE id = " + std::to_string(task)), "0");
}

TEST_F(FolderWatchApiTest, TheTaskListTellsWhichTasksAreWatchedAndPruningKeepsThem) {
  const int64_t now = env_.clock().Now();
  env_.clock().Set(now - 40 * 24 * 3600);  // both tasks are old enough to be pruned
  const int64_t watched = NewTask(0);
  const int64_t plain = NewTask(1);
  env_.clock().Set(std::nullopt);
  ASSERT_EQ(Watch(watched, true)["code"], 200);

  auto list = test::EnvelopeOf(TaskList(env_.client(), test::GetRequest("/api/task/list")));
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list["data"][0]["id"], plain);
  EXPECT_EQ(list["data"][0]["watching"], false);
  EXPECT_EQ(list["data"][1]["id"], watched);
  EXPECT_EQ(list["data"][1]["watching"], true);
  EXPECT_EQ(list["data"][1]["watch_paused"], "");
  // A watched folder that is not watched now says why.
  fs::rename(env_.files() / "folder0", env_.files() / "gone");
  ASSERT_TRUE(test::WaitFor([&] { return env_.client().watch()->StateOf(watched) == WatchState::kPaused; }));
  list = test::EnvelopeOf(TaskList(env_.client(), test::GetRequest("/api/task/list")));
  EXPECT_NE(list["data"][1]["watch_paused"], "");
  EXPECT_FALSE(list["data"][0].contains("watch_paused"));

  EXPECT_EQ(test::EnvelopeOf(OptimizedTask(env_.client(), test::GetRequest("/api/task/optimizedtask")))["code"], 200);
  EXPECT_EQ(Sql("SELECT group_concat(id) FROM vx_tasks"), std::to_string(watched));
}

}  // namespace
}  // namespace vexilo
