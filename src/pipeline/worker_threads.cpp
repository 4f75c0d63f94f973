#include "pipeline/worker_threads.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error_log.h"
#include "base/log_labels.h"

namespace vexilo {
namespace {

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

void LogWorkerFailure(const char* label, int64_t row_id, const char* reason) {
  WriteLog(label + std::to_string(row_id) + kLogReason + reason);
}

void RunGuarded(const std::function<void()>& upload, int64_t row_id) {
  // Nothing may escape a worker thread: std::terminate would end the program.
  try {
    upload();
  } catch (const std::exception& e) {
    LogWorkerFailure(kLogWorkerFailed, row_id, e.what());
  } catch (...) {
    LogWorkerFailure(kLogWorkerFailed, row_id, "unknown error");
  }
}

}  // namespace

void RunWorkers(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers) {
  std::vector<std::thread> started;
  started.reserve(workers.size());
  for (WorkerStart& worker : workers) {
    if (!job.taking_rows.load()) break;
    if (!snapshot.TryClaim(worker.row_id)) continue;
    WorkerTicket ticket(job, worker.row_id);
    try {
      started.emplace_back(
          [ticket = std::move(ticket), upload = std::move(worker.upload), id = worker.row_id]() mutable {
            WorkerTicket held = std::move(ticket);
            RunGuarded(upload, id);
          });
    } catch (const std::system_error& e) {
      // The ticket died with the thread's closure, so the row is free for a later run.
      LogWorkerFailure(kLogWorkerStartFailed, worker.row_id, e.what());
      continue;
    }
    std::this_thread::sleep_for(job.pace);
  }
  job.workers.WaitForZero();
  // Every worker has let its ticket go; what remains of each thread is its return.
  for (std::thread& thread : started) thread.join();
}

void RunWorkersAtOnce(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers,
                      int parallel) {
  // The free slots, shared with the workers, which give theirs back as they end.
  struct Slots {
    std::mutex mutex;
    std::condition_variable freed;
    int free = 0;
  };
  auto slots = std::make_shared<Slots>();
  slots->free = std::max(parallel, 1);
  std::vector<std::thread> started;
  started.reserve(workers.size());
  for (WorkerStart& worker : workers) {
    if (!job.taking_rows.load()) break;
    {
      std::unique_lock lock(slots->mutex);
      slots->freed.wait(lock, [&] { return slots->free > 0; });
      --slots->free;
    }
    auto give_back = [slots] {
      std::lock_guard lock(slots->mutex);
      ++slots->free;
      slots->freed.notify_all();
    };
    if (!snapshot.TryClaim(worker.row_id)) {
      give_back();
      continue;
    }
    WorkerTicket ticket(job, worker.row_id);
    try {
      started.emplace_back(
          [ticket = std::move(ticket), upload = std::move(worker.upload), give_back, id = worker.row_id]() mutable {
            {
              WorkerTicket held = std::move(ticket);
              RunGuarded(upload, id);
            }
            give_back();
          });
    } catch (const std::system_error& e) {
      give_back();
      LogWorkerFailure(kLogWorkerStartFailed, worker.row_id, e.what());
    }
  }
  for (std::thread& thread : started) thread.join();
}

}  // namespace vexilo
