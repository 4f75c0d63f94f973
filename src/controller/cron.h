#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace vexilo {

// The running workers of one job, shared by all its runs: a run ends only when no worker of
// its job runs any more, its own or an overlapping run's.
class WaitCounter {
 public:
  void Add();
  void Done();
  void WaitForZero();
  int count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// The rows that workers of one job are uploading. A row stays pending until its worker writes
// the result, so without this an overlapping run would read it as pending and upload it again.
class ClaimedRows {
 public:
  // Taken before a run reads its pending rows. A row whose worker ends after that moment may
  // already be written although the run read it as pending, so it counts as taken too.
  class Snapshot {
   public:
    explicit Snapshot(ClaimedRows& rows);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Claims the row for a worker unless a worker holds it or let it go since the snapshot.
    bool TryClaim(int64_t id);

   private:
    friend class ClaimedRows;
    ClaimedRows& rows_;
    std::set<int64_t> released_;  // guarded by rows_.mutex_
  };

  void Release(int64_t id);
  bool Held(int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::set<int64_t> held_;
  std::vector<Snapshot*> snapshots_;
};

// What one job shares between its runs.
struct JobState {
  WaitCounter workers;
  ClaimedRows claimed;
};

JobState& FolderJob();
JobState& URLJob();

// One worker a run wants to start: the row it uploads and the upload itself.
struct WorkerStart {
  int64_t row_id = 0;
  std::function<void()> upload;
};

// Starts, each on a thread of its own, the workers whose rows no worker of the job holds, with
// WorkerPace() after each start, then waits until no worker of the job runs. The snapshot must
// have been taken before the rows were read. Each worker releases its row and the job's wait
// counter on every way out.
void RunWorkers(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers);

// The pause between two worker starts of a run: one second, so that a run of 20 rows spreads
// its uploads instead of hitting the host with all of them at once.
std::chrono::milliseconds WorkerPace();
void SetWorkerPaceForTest(std::chrono::milliseconds pace);

// Creates the process-wide scheduler, prints "定时任务启动成功", registers the folder job and then
// the URL job, both every 30 seconds, and starts it. Later calls do nothing. The scheduler
// lives until the process ends; at exit it waits for the runs in progress.
void StartUpload();
// Stops the scheduler and waits for its runs, so that a test's database outlives them.
void StopUploadForTest();

// One run of the folder job: uploads the 20 oldest pending image rows.
void UploadVexilo();

}  // namespace vexilo
