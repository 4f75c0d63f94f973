#pragma once

#include <chrono>

#include "model/row_attempts.h"

namespace vexilo {

// Creates the process-wide scheduler, prints kSchedulerStarted, registers the folder job and then
// the URL job, both every 30 seconds, and starts it. Later calls do nothing. The scheduler
// lives until the process ends; at exit it waits for the runs in progress.
void StartUpload();
// New rows of that kind are pending (a scan, pasted URLs, a watched folder's new images): at
// the fast pace their job starts at once; at the standard pace they wait for the next tick.
void RowsArePending(RowKind kind);

// The end of the program, asked by a signal: no new row is taken, and uploads already under
// way get up to `grace` to finish and be recorded. True when none was still running.
bool FinishUploads(std::chrono::milliseconds grace);
// Stops the scheduler and waits for its runs, so that a test's database outlives them.
void StopUploadForTest();

}  // namespace vexilo
