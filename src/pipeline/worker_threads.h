#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/claimed_rows.h"
#include "pipeline/wait_counter.h"

namespace vexilo {

// What one job shares between its runs.
struct JobState {
  WaitCounter workers;
  ClaimedRows claimed;
};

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

}  // namespace vexilo
