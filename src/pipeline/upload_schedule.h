#pragma once

namespace vexilo {

// Creates the process-wide scheduler, prints "定时任务启动成功", registers the folder job and then
// the URL job, both every 30 seconds, and starts it. Later calls do nothing. The scheduler
// lives until the process ends; at exit it waits for the runs in progress.
void StartUpload();
// Stops the scheduler and waits for its runs, so that a test's database outlives them.
void StopUploadForTest();

}  // namespace vexilo
