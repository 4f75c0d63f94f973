#include "pipeline/upload_schedule.h"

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

void StopUploadForTest() {
  std::unique_ptr<platform::Scheduler> scheduler;
  {
    std::lock_guard lock(SchedulerMutex());
    scheduler = std::move(SchedulerRef());
  }
  if (scheduler) scheduler->Stop();
}

}  // namespace vexilo
