#include "pipeline/upload_schedule.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/error_log.h"
#include "pipeline/folder_job.h"
#include "pipeline/url_job.h"
#include "platform/scheduler.h"

namespace vexilo {
namespace {

std::mutex& SchedulerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<platform::Scheduler>& SchedulerRef() {
  static std::unique_ptr<platform::Scheduler> scheduler;
  return scheduler;
}

}  // namespace

void StartUpload() {
  std::lock_guard lock(SchedulerMutex());
  auto& scheduler = SchedulerRef();
  if (scheduler) return;
  // At exit the scheduler waits for the runs in progress, so everything a run touches must be
  // destroyed after it, that is, constructed before it.
  (void)FolderJob();
  (void)URLJob();
  (void)LogPath();
  scheduler = std::make_unique<platform::Scheduler>(30);
  std::cout << "定时任务启动成功\n" << std::flush;
  scheduler->Add(UploadVexilo);
  scheduler->Add(URLUploadVexilo);
  scheduler->Start();
}

void RowsArePending(RowKind) {
  // The standard pace leaves them to the next tick.
}

bool FinishUploads(std::chrono::milliseconds grace) {
  StopTakingRows();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool folder_done = FolderJob().workers.WaitForZeroFor(grace);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool url_done = URLJob().workers.WaitForZeroFor(std::max(left, std::chrono::milliseconds(0)));
  return folder_done && url_done;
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
