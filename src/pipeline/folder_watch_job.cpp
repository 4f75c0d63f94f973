#include "pipeline/folder_watch_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "base/log_labels.h"
#include "base/messages.h"
#include "base/files.h"
#include "base/image_names.h"
#include "model/image_rows.h"
#include "model/row_attempts.h"
#include "model/task.h"
#include "pipeline/scan.h"
#include "pipeline/client.h"
#include "platform/scheduler.h"

namespace vexilo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Names checked against a task's rows at once while a folder is listed: each check reads the
// task's rows in one pass.
constexpr size_t kListingChunk = 1000;

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The folder a task's watch follows: the real path the scan recorded, or for tasks of older
// clients the one its path resolves to now.
Result<std::string> WatchedFolderOf(const std::string& path, const std::string& real_path) {
  std::string folder = real_path;
  if (folder.empty()) {
    auto resolved = RealPath(path);
    if (resolved.error) return {{}, ErrorOf(Msg::kFolderMissing)};
    folder = resolved.value;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {{}, ErrorOf(Msg::kFolderMissing)};
  return {folder, {}};
}

}  // namespace

FolderWatchJob::FolderWatchJob(Client& client, FolderWatchOptions options) : client_(client), options_(options) {
  auto created = platform::FolderWatcher::Create();
  watcher_ = std::move(created.value);
  watcher_error_ = created.error;
}

FolderWatchJob::~FolderWatchJob() {
  ticker_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    if (watcher_) watcher_->Wake();
    thread_.join();
  }
}

void FolderWatchJob::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    if (!watcher_) WriteLog(std::string(kLogWatchStartFailed) + kLogReason + watcher_error_.message());
    auto tasks = FindWatchedTasks(client_.database(), kMaxWatchedFolders);
    if (tasks.error) WriteLog(std::string(kLogWatchedTasksFailed) + kLogReason + tasks.error.message());
    // Without a watcher every folder waits, paused with the reason, until a tick makes one.
    for (const TaskFolder& task : tasks.value) {
      Watch& watch = watches_[task.id];
      watch.task_id = task.id;
      watch.path = task.path;
      watch.real_path = task.real_path;
      if (Error error = Resume(watch)) Pause(watch, error);
    }
    StartThread();
  }
  if (options_.ticking) {
    ticker_ = std::make_unique<platform::Scheduler>(client_.clock(), 30);
    ticker_->Add([this] { Tick(); });
    ticker_->Start();
  }
}

void FolderWatchJob::StartThread() {
  if (watcher_ && !thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Error FolderWatchJob::SetWatching(int64_t task_id, bool on) {
  Start();
  std::lock_guard lock(mutex_);
  if (task_id <= 0) return ErrorOf(Msg::kNoSuchTask);
  auto task = FindTaskFolder(client_.database(), task_id);
  if (task.error) return ErrorOf(Msg::kWatchSaveFailed, task.error.message());
  if (task.value.id == 0) return ErrorOf(Msg::kNoSuchTask);
  if (!on) {
    if (Error error = SetTaskWatching(client_.database(), task_id, false))
      return ErrorOf(Msg::kWatchSaveFailed, error.message());
    End(task_id);
    return {};
  }
  if (watches_.count(task_id)) return {};
  if (!task.value.watching) {
    auto count = CountWatchedTasks(client_.database());
    if (count.error) return ErrorOf(Msg::kWatchSaveFailed, count.error.message());
    if (count.value >= kMaxWatchedFolders) return ErrorOf(Msg::kTooManyWatched);
  }
  Watch watch;
  watch.task_id = task_id;
  watch.path = task.value.path;
  watch.real_path = task.value.real_path;
  if (Error error = Resume(watch)) return error;
  if (Error error = SetTaskWatching(client_.database(), task_id, true)) {
    watcher_->Remove(watch.watch);
    return ErrorOf(Msg::kWatchSaveFailed, error.message());
  }
  watches_[task_id] = std::move(watch);
  return {};
}

void FolderWatchJob::Forget(int64_t task_id) {
  std::lock_guard lock(mutex_);
  End(task_id);
}

void FolderWatchJob::Tick() {
  {
    std::lock_guard lock(mutex_);
    if (!watcher_) {
      // The account's inotify instances may have been used up at start; one may be free now.
      auto created = platform::FolderWatcher::Create();
      watcher_ = std::move(created.value);
      watcher_error_ = created.error;
      if (watcher_) StartThread();
    }
    for (auto& [task_id, watch] : watches_) {
      if (watch.watch == 0) {
        // Still not watched: the pause was logged once, when it began; the reason may change.
        if (Error error = Resume(watch)) {
          watch.reason = error;
        } else {
          std::cout << Text(Msg::kWatchResumed, ProcessLanguage()) + watch.folder + "\n" << std::flush;
        }
      } else if (watch.list_on_tick) {
        watch.list_on_tick = false;
        watch.list_due = true;
      }
    }
    if (watcher_) watcher_->Wake();
  }
  client_.events().TellHeldBatches(client_.database());
}

WatchState FolderWatchJob::StateOf(int64_t task_id) const {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(task_id);
  if (it == watches_.end()) return WatchState::kOff;
  return it->second.watch == 0 ? WatchState::kPaused : WatchState::kWatching;
}

std::string FolderWatchJob::ReasonOf(int64_t task_id, Language language) const {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(task_id);
  return it == watches_.end() || it->second.watch != 0 ? std::string() : TextOf(it->second.reason, language);
}

size_t FolderWatchJob::PendingNames() const {
  std::lock_guard lock(mutex_);
  return waiting_names_;
}

// Starts the watch of the task's folder and asks for a listing, which adds what arrived while
// it was not watched.
Error FolderWatchJob::Resume(Watch& watch) {
  if (!watcher_) return ErrorOf(Msg::kCannotWatch, watcher_error_.message());
  auto folder = WatchedFolderOf(watch.path, watch.real_path);
  if (folder.error) return folder.error;
  // The folder that comes back must be the one that went: a symlink or another folder put in
  // its place would have the task upload files it never named.
  struct stat info {};
  if (::lstat(folder.value.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ErrorOf(Msg::kWatchReplaced);
  const FolderIdentity identity{static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino)};
  if (watch.identity.ino != 0 && (identity.dev != watch.identity.dev || identity.ino != watch.identity.ino)) {
    return ErrorOf(Msg::kWatchReplaced);
  }
  auto added = watcher_->Add(folder.value);
  if (added.error) return ErrorOf(Msg::kCannotWatch, added.error.message());
  watch.folder = folder.value;
  watch.row_folder = RowFolder(watch.path, folder.value);
  watch.identity = identity;
  watch.reason = {};
  watch.watch = added.value;
  watch.list_due = true;
  watch.missed = watch.list_on_tick = false;
  watcher_->Wake();
  return {};
}

void FolderWatchJob::Pause(Watch& watch, const Error& reason) {
  if (watch.watch != 0) watcher_->Remove(watch.watch);
  watch.watch = 0;
  watch.list_due = watch.missed = watch.list_on_tick = false;
  waiting_names_ -= watch.waiting.size();
  watch.waiting.clear();
  watch.reason = reason;
  const std::string& folder = watch.folder.empty() ? watch.path : watch.folder;
  WriteLog(kLogWatchPaused + folder + kLogReason + reason.message());
}

void FolderWatchJob::End(int64_t task_id) {
  auto it = watches_.find(task_id);
  if (it == watches_.end()) return;
  if (it->second.watch != 0) watcher_->Remove(it->second.watch);
  waiting_names_ -= it->second.waiting.size();
  watches_.erase(it);
}

FolderWatchJob::Watch* FolderWatchJob::WatchOf(int64_t watcher_id) {
  for (auto& [task_id, watch] : watches_) {
    if (watch.watch == watcher_id) return &watch;
  }
  return nullptr;
}

void FolderWatchJob::Handle(const platform::FolderEvent& event) {
  using Kind = platform::FolderEvent::Kind;
  if (event.kind == Kind::kOverflow) {
    for (auto& [task_id, watch] : watches_) {
      if (watch.watch != 0) watch.missed = true;
    }
    return;
  }
  Watch* watch = WatchOf(event.watch);
  if (watch == nullptr) return;
  if (event.kind == Kind::kGone) {
    watch->watch = 0;  // the watcher has ended it already
    Pause(*watch, ErrorOf(Msg::kWatchGone));
    return;
  }
  // The client's own rewrite of a photo (a hidden temporary file renamed over it) ends as an
  // event for a name that has a row already; the temporary file has no image extension.
  if (HasImageExtension(event.name)) Hold(*watch, event.name, nullptr);
}

// Holds the name until its file has settled. Without an identity (an event: the file was
// just written) the wait starts again from the next look at the file.
void FolderWatchJob::Hold(Watch& watch, const std::string& name, const FileIdentity* identity) {
  auto it = watch.waiting.find(name);
  if (it == watch.waiting.end()) {
    if (waiting_names_ >= options_.max_pending_names) {
      watch.missed = true;
      return;
    }
    it = watch.waiting.emplace(name, Waiting{}).first;
    ++waiting_names_;
  }
  it->second.seen_once = identity != nullptr;
  if (identity) it->second.seen = *identity;
  it->second.since = SteadyClock::now();
}

void FolderWatchJob::Drop(Watch& watch, std::map<std::string, Waiting>::iterator it) {
  watch.waiting.erase(it);
  --waiting_names_;
}

// Holds every image file of the folder that has no row of the task yet, as far as the limit
// of waiting names allows; the rest are left for the next listing (missed).
void FolderWatchJob::List(Watch& watch) {
  auto names = ListFolder(watch.folder);
  if (names.error) {
    if (WatchedFolderOf(watch.path, watch.real_path).error) {
      Pause(watch, names.error);
    } else {
      watch.list_on_tick = true;
    }
    return;
  }
  std::vector<std::string> images;
  for (std::string& name : names.value) {
    if (HasImageExtension(name) && !watch.waiting.count(name)) images.push_back(std::move(name));
  }
  names.value.clear();
  for (size_t start = 0; start < images.size(); start += kListingChunk) {
    const size_t end = std::min(images.size(), start + kListingChunk);
    std::set<std::string> paths;
    for (size_t i = start; i < end; ++i) paths.insert(RowPath(watch.row_folder, images[i]));
    auto known = ImagePathsInTask(client_.database(), watch.task_id, paths);
    if (known.error) {
      watch.list_on_tick = true;
      return;
    }
    for (size_t i = start; i < end; ++i) {
      const std::string path = RowPath(watch.row_folder, images[i]);
      if (known.value.count(path)) continue;
      if (waiting_names_ >= options_.max_pending_names) {
        watch.missed = true;
        return;
      }
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !ImageRowOf(path, info)) continue;
      const FileIdentity identity = IdentityOf(info);
      Hold(watch, images[i], &identity);
    }
  }
}

// Adds the files that have settled as rows of their tasks; the number added.
int64_t FolderWatchJob::TakeSettled() {
  const auto now = SteadyClock::now();
  int64_t added = 0;
  for (auto& [task_id, watch] : watches_) {
    if (watch.watch == 0) continue;
    std::vector<DataTable> rows;
    for (auto it = watch.waiting.begin(); it != watch.waiting.end();) {
      auto current = it++;
      const std::string path = RowPath(watch.row_folder, current->first);
      struct stat info {};
      std::optional<DataTable> row;
      // Gone again, or not a file the scan would take (a folder, a FIFO, too large).
      if (::stat(path.c_str(), &info) != 0 || !(row = ImageRowOf(path, info))) {
        Drop(watch, current);
        continue;
      }
      Waiting& waiting = current->second;
      const FileIdentity identity = IdentityOf(info);
      if (!waiting.seen_once || !SameFile(identity, waiting.seen)) {
        waiting.seen = identity;
        waiting.seen_once = true;
        waiting.since = now;
        continue;
      }
      if (now - waiting.since < options_.settle) continue;
      rows.push_back(std::move(*row));
      Drop(watch, current);
    }
    if (rows.empty()) continue;
    auto inserted = InsertNewImagesOfTask(client_.database(), task_id, std::move(rows));
    if (inserted.error) {
      WriteLog(watch.folder + kLogDatabaseWriteFailed + inserted.error.message());
      watch.list_on_tick = true;
      continue;
    }
    added += inserted.value;
  }
  return added;
}

void FolderWatchJob::Loop(std::stop_token stop) {
  // Waiting files are looked at a few times within the settle time.
  const auto look_every = std::clamp<std::chrono::milliseconds>(options_.settle / 4, std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(500));
  while (!stop.stop_requested()) {
    std::chrono::milliseconds timeout = std::chrono::hours(1);
    {
      std::lock_guard lock(mutex_);
      if (waiting_names_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check_ - SteadyClock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(0), look_every);
      }
    }
    std::vector<platform::FolderEvent> events = watcher_->Wait(timeout);
    if (stop.stop_requested()) return;
    int64_t added = 0;
    {
      std::lock_guard lock(mutex_);
      for (const platform::FolderEvent& event : events) Handle(event);
      for (auto& [task_id, watch] : watches_) {
        if (watch.watch != 0 && watch.list_due) {
          watch.list_due = false;
          List(watch);
        }
      }
      if (SteadyClock::now() >= next_check_) {
        added = TakeSettled();
        next_check_ = SteadyClock::now() + look_every;
      }
      // Names that found no room are taken from a new listing once half the room is free.
      if (waiting_names_ <= options_.max_pending_names / 2) {
        for (auto& [task_id, watch] : watches_) {
          if (watch.watch != 0 && watch.missed) {
            watch.missed = false;
            List(watch);
          }
        }
      }
    }
    if (added > 0) client_.RowsArePending(RowKind::kImage);
  }
}

}  // namespace vexilo
