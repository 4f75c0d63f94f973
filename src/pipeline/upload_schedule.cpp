#include "pipeline/upload_schedule.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/messages.h"
#include "base/clock.h"
#include "base/error_log.h"
#include "pipeline/folder_job.h"
#include "pipeline/upload_settings.h"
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

// At the fast pace, rows whose wait for their next attempt has passed are taken then, not at
// the next tick: once a second this thread looks whether any became due.
std::jthread& RetryWaker() {
  static std::jthread waker;
  return waker;
}

void WakeForDueRetries(std::stop_token stop) {
  while (!stop.stop_requested()) {
    clock::WaitUntil(clock::Now() + 1, clock::Now(), stop);
    if (stop.stop_requested()) break;
    if (!CurrentPace().fast || !RetriesDue(clock::NowMs())) continue;
    RowsArePending(RowKind::kImage);
    RowsArePending(RowKind::kUrl);
  }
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
  std::cout << Text(Msg::kSchedulerStarted, ProcessLanguage()) + "\n" << std::flush;
  scheduler->Add(UploadVexilo);
  scheduler->Add(URLUploadVexilo);
  scheduler->Start();
  RetryWaker() = std::jthread(WakeForDueRetries);
}

void RowsArePending(RowKind kind) {
  // The standard pace leaves them to the next tick.
  if (!CurrentPace().fast || !TakingRows()) return;
  // A run already under way only looks again, so this never piles up threads.
  try {
    std::thread(kind == RowKind::kImage ? UploadVexilo : URLUploadVexilo).detach();
  } catch (const std::system_error& e) {
    std::cout << std::string("start upload run: ") + e.what() + "\n" << std::flush;
  }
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
  RetryWaker() = std::jthread();
}

}  // namespace vexilo
