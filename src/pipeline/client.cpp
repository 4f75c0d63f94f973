#include "pipeline/client.h"

#include <algorithm>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/error_log.h"
#include "base/messages.h"
#include "model/row_attempts.h"
#include "pipeline/folder_job.h"
#include "pipeline/history_index_build.h"
#include "pipeline/upload_settings.h"
#include "pipeline/url_job.h"
#include "platform/scheduler.h"

namespace vexilo {

Client::Client(ClientOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &system_clock_) {
  folder_job_.pace = url_job_.pace = options_.worker_pace;
  watch_ = std::make_shared<FolderWatchJob>(*this, options_.watch);
}

Client::~Client() { Stop(); }

StorageStart Client::OpenStorage() {
  StorageStart start = InitStorage(config_, *clock_);
  database_ = start.database;
  return start;
}

Error Client::OpenDatabase(const std::string& path) {
  auto opened = db::Database::Open(path, *clock_);
  if (opened.error) return opened.error;
  database_ = std::move(opened.value);
  return db::Try(*database_, [](db::Connection& connection) { connection.Exec("PRAGMA journal_mode=WAL;"); });
}

void Client::Start() {
  {
    std::lock_guard lock(schedule_mutex_);
    if (scheduler_) return;
    index_build_ = std::jthread([this](std::stop_token stop) { BuildHistoryIndex(*database_, stop); });
    scheduler_ = std::make_unique<platform::Scheduler>(*clock_, 30);
    std::cout << Text(Msg::kSchedulerStarted, ProcessLanguage()) + "\n" << std::flush;
    scheduler_->Add([this] { UploadVexilo(*this); });
    scheduler_->Add([this] { URLUploadVexilo(*this); });
    scheduler_->Start();
    waker_ = std::jthread([this](std::stop_token stop) { WakeForDueRetries(stop); });
  }
  // After the schedule, which the watch tells of the rows it adds.
  watch()->Start();
}

std::shared_ptr<FolderWatchJob> Client::watch() {
  std::lock_guard lock(watch_mutex_);
  return watch_;
}

void Client::Stop() {
  // The watch's threads end with it, here or when the last caller still holding it lets go;
  // a new one, not started, stands in for it.
  auto fresh = std::make_shared<FolderWatchJob>(*this, options_.watch);
  std::shared_ptr<FolderWatchJob> old;
  {
    std::lock_guard lock(watch_mutex_);
    old = std::exchange(watch_, std::move(fresh));
  }
  old.reset();
  std::unique_ptr<platform::Scheduler> scheduler;
  {
    std::lock_guard lock(schedule_mutex_);
    scheduler = std::move(scheduler_);
    waker_ = std::jthread();
  }
  if (scheduler) scheduler->Stop();
  runs_.WaitForZero();
  index_build_ = std::jthread();
}

// At the fast pace, rows whose wait for their next attempt has passed are taken then, not at
// the next tick: once a second this thread looks whether any became due. Each time it wakes
// the runs, it learns the next wait from the rows themselves: waits stored before this start,
// waits later than the one just passed, and any told while it was being taken are all there.
void Client::WakeForDueRetries(std::stop_token stop) {
  while (!stop.stop_requested()) {
    clock_->WaitUntil(clock_->Now() + 1, clock_->Now(), stop);
    if (stop.stop_requested()) break;
    const int64_t now_ms = clock_->NowMs();
    if (!CurrentPace(config_).fast || !RetriesDue(now_ms)) continue;
    Result<std::optional<int64_t>> next = EarliestWaitAfter(*database_, now_ms);
    if (next.error) {
      WriteLog(std::string("read the next retry: ") + next.error.message());
    } else if (next.value) {
      NoteDue(*next.value);
    }
    RowsArePending(RowKind::kImage);
    RowsArePending(RowKind::kUrl);
  }
}

void Client::RowsArePending(RowKind kind) {
  // The standard pace leaves them to the next tick.
  if (!CurrentPace(config_).fast || !TakingRows()) return;
  // A run already under way only looks again, so this never piles up threads.
  runs_.Add();
  try {
    std::thread([this, kind] {
      kind == RowKind::kImage ? UploadVexilo(*this) : URLUploadVexilo(*this);
      // The last touch of the client: Stop() waits for the count to fall.
      runs_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    WriteLog(std::string("start upload run: ") + e.what());
    runs_.Done();
  }
}

bool Client::FinishUploads(std::chrono::milliseconds grace) {
  folder_job_.taking_rows = false;
  url_job_.taking_rows = false;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool folder_done = folder_job_.workers.WaitForZeroFor(grace);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  bool url_done = url_job_.workers.WaitForZeroFor(std::max(left, std::chrono::milliseconds(0)));
  return folder_done && url_done;
}

void Client::NoteDue(int64_t at_ms) {
  int64_t seen = next_due_ms_.load();
  while (at_ms < seen && !next_due_ms_.compare_exchange_weak(seen, at_ms)) {
  }
}

bool Client::RetriesDue(int64_t now_ms) {
  int64_t due = next_due_ms_.load();
  while (due <= now_ms) {
    if (next_due_ms_.compare_exchange_weak(due, INT64_MAX)) return true;
  }
  return false;
}

}  // namespace vexilo
