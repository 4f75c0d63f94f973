#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/claimed_rows.h"
#include "pipeline/failure_reasons.h"
#include "pipeline/kept_files.h"
#include "pipeline/unsaved_results.h"
#include "base/wait_counter.h"

namespace vexilo {

// What one job shares between its runs.
struct JobState {
  WaitCounter workers;
  ClaimedRows claimed;
  KeptFiles kept;
  UnsavedResults unsaved;
  FailureReasons failures;
  // Until this Unix millisecond the host asked the job to wait (Retry-After): nothing is sent.
  std::atomic<int64_t> paused_until_ms{0};
  // At the fast pace one run takes rows until none is due; a run asked for meanwhile only
  // tells it to look again.
  std::atomic<bool> fast_running{false};
  std::atomic<bool> look_again{false};
  // Once false (the program is ending), no run starts a worker and no worker begins an
  // upload; uploads in flight go on.
  std::atomic<bool> taking_rows{true};
  // The pause between two worker starts of a run at the standard pace.
  std::chrono::milliseconds pace{1000};
};

// One worker a run wants to start: the row it uploads and the upload itself.
struct WorkerStart {
  int64_t row_id = 0;
  std::function<void()> upload;
};

// Starts, each on a thread of its own, the workers whose rows no worker of the job holds, with
// the job's pace after each start, then waits until no worker of the job runs. The snapshot must
// have been taken before the rows were read. Each worker releases its row and the job's wait
// counter on every way out.
void RunWorkers(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers);

// The same without the pause: at most `parallel` of these workers run at once, and only they
// are waited for, not the job's other workers.
void RunWorkersAtOnce(JobState& job, ClaimedRows::Snapshot& snapshot, std::vector<WorkerStart> workers,
                      int parallel);

}  // namespace vexilo
