#include "controller/cron.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "controller/helpers.h"
#include "controller/upload.h"
#include "controller/url_upload.h"
#include "model/config.h"
#include "model/data.h"
#include "platform/scheduler.h"

namespace vexilo {
namespace {

constexpr const char* kEveryThirtySeconds = "*/30 * * * * *";

std::atomic<std::chrono::milliseconds::rep> worker_pace_ms{1000};

// Holds one row's claim and one count of the job's wait counter for a worker; lets both go
// when the worker ends, however it ends. The claim goes first, so that a run that sees the
// counter at 0 also sees the row free.
class WorkerTicket {
 public:
  WorkerTicket(JobState& job, int64_t row_id) : job_(&job), row_id_(row_id) { job_->workers.Add(); }
  ~WorkerTicket() {
    if (!job_) return;
    job_->claimed.Release(row_id_);
    job_->workers.Done();
  }
  WorkerTicket(WorkerTicket&& other) noexcept : job_(std::exchange(other.job_, nullptr)), row_id_(other.row_id_) {}
  WorkerTicket(const WorkerTicket&) = delete;
  WorkerTicket& operator=(const WorkerTicket&) = delete;
  WorkerTicket& operator=(WorkerTicket&&) = delete;

 private:
  JobState* job_;
  int64_t row_id_;
};

void RunGuarded(const std::function<void()>& upload) {
  // Nothing may escape a worker thread: std::terminate would end the program.
  try {
    upload();
  } catch (const std::exception& e) {
    std::cout << std::string("upload worker: ") + e.what() + "\n" << std::flush;
  } catch (...) {
    std::cout << "upload worker: unknown error\n" << std::flush;
  }
}

std::string Setting(const std::map<std::string, std::string>& table, const char* key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

std::mutex& SchedulerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<platform::Scheduler>& SchedulerRef() {
  static std::unique_ptr<platform::Scheduler> scheduler;
  return scheduler;
}

}  // namespace

void WaitCounter::Add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void WaitCounter::Done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void WaitCounter::WaitForZero() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

int WaitCounter::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ClaimedRows::Snapshot::Snapshot(ClaimedRows& rows) : rows_(rows) {
  std::lock_guard lock(rows_.mutex_);
  rows_.snapshots_.push_back(this);
}

ClaimedRows::Snapshot::~Snapshot() {
  std::lock_guard lock(rows_.mutex_);
  auto& list = rows_.snapshots_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool ClaimedRows::Snapshot::TryClaim(int64_t id) {
  std::lock_guard lock(rows_.mutex_);
  if (released_.count(id) != 0) return false;
  return rows_.held_.insert(id).second;
}

void ClaimedRows::Release(int64_t id) {
  std::lock_guard lock(mutex_);
  held_.erase(id);
  for (Snapshot* snapshot : snapshots_) snapshot->released_.insert(id);
}

bool ClaimedRows::Held(int64_t id) const {
  std::lock_guard lock(mutex_);
  return held_.count(id) != 0;
}

JobState& FolderJob() {
  static JobState job;
  return job;
}

JobState& URLJob() {
  static JobState job;
  return job;
}

std::chrono::milliseconds WorkerPace() { return std::chrono::milliseconds(worker_pace_ms.load()); }

void SetWorkerPaceForTest(std::chrono::milliseconds pace) { worker_pace_ms.store(pace.count()); }

void RunWorkers(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers) {
  std::vector<std::thread> started;
  started.reserve(workers.size());
  for (WorkerStart& worker : workers) {
    if (!snapshot.TryClaim(worker.row_id)) continue;
    WorkerTicket ticket(job, worker.row_id);
    try {
      started.emplace_back([ticket = std::move(ticket), upload = std::move(worker.upload)]() mutable {
        WorkerTicket held = std::move(ticket);
        RunGuarded(upload);
      });
    } catch (const std::system_error& e) {
      // The ticket died with the thread's closure, so the row is free for a later run.
      std::cout << std::string("start upload worker: ") + e.what() + "\n" << std::flush;
      continue;
    }
    std::this_thread::sleep_for(WorkerPace());
  }
  job.workers.WaitForZero();
  // Every worker has let its ticket go; what remains of each thread is its return.
  for (std::thread& thread : started) thread.join();
}

void UploadVexilo() {
  const auto settings = Config().GetTable("api");
  const std::string api = Setting(settings, "api");
  const std::string uid = Setting(settings, "uid");
  const std::string token = Setting(settings, "token");

  JobState& job = FolderJob();
  ClaimedRows::Snapshot snapshot(job.claimed);
  Result<std::vector<DataTable>> rows = FindDataTableByState();
  if (rows.error) {
    std::cout << rows.error.message() + "\n" << std::flush;
    rows.value.clear();
  }

  std::vector<WorkerStart> workers;
  workers.reserve(rows.value.size());
  for (const DataTable& row : rows.value) {
    workers.push_back({row.ID, [path = row.FullPath, api, uid, token, id = row.ID] {
                         VexiloUpload(path, api, uid, token, id);
                       }});
  }
  RunWorkers(job, snapshot, std::move(workers));
}

void StartUpload() {
  std::lock_guard lock(SchedulerMutex());
  auto& scheduler = SchedulerRef();
  if (scheduler) return;
  // At exit the scheduler waits for the runs in progress, so everything a run touches must be
  // destroyed after it, that is, constructed before it.
  (void)FolderJob();
  (void)URLJob();
  (void)LogPath();
  scheduler = std::make_unique<platform::Scheduler>();
  std::cout << "定时任务启动成功\n" << std::flush;
  // A failed registration leaves the other job running; the expression is fixed and parses.
  (void)scheduler->Add(kEveryThirtySeconds, UploadVexilo);
  (void)scheduler->Add(kEveryThirtySeconds, URLUploadVexilo);
  scheduler->Start();
}

void StopUploadForTest() {
  std::unique_ptr<platform::Scheduler> scheduler;
  {
    std::lock_guard lock(SchedulerMutex());
    scheduler = std::move(SchedulerRef());
  }
  if (scheduler) scheduler->Stop();
}

}  // namespace vexilo
