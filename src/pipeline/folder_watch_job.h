#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/language.h"
#include "pipeline/scanned_file.h"
#include "platform/folder_watch.h"

namespace vexilo {

namespace platform {
class Scheduler;
}  // namespace platform
class Client;

// At most this many task folders are watched at a time.
inline constexpr int64_t kMaxWatchedFolders = 32;

struct FolderWatchOptions {
  // A file is taken once its size and modification time have stayed the same this long after
  // its last write: a file still being copied or saved is not sent half-written.
  std::chrono::milliseconds settle{2000};
  // Names waiting to settle, over all folders. Names beyond are not held; their folder is
  // listed again once the wait has shortened, so memory stays bounded whatever arrives.
  size_t max_pending_names = 10000;
  // Every 30 seconds the job looks again for folders that disappeared (Tick); without it,
  // only calls of Tick() do.
  bool ticking = true;
};

enum class WatchState { kOff, kWatching, kPaused };

// Watches the folders of tasks marked watched (the column vx_tasks.watching) and adds each
// image that arrives in one as a pending row of its task, as the scan would have: a regular
// file of an image extension within the size limit, directly in the folder, not yet a row of
// the task. A file is taken once it is whole (see FolderWatchOptions::settle). New rows grow
// the task's number and are announced to the upload schedule (RowsArePending).
//
// Nothing is missed: a folder is listed when its watch starts (at start-up, when turned on,
// when it comes back) and again when the system dropped events. A folder that disappears
// pauses its watch with one log line and is looked for again at every tick; one that comes
// back as another folder (a symlink, another device or inode) stays paused. Without a watcher
// (the account's inotify instances used up) every folder is paused, and a watcher is tried
// again at every tick. A file whose row did not go up and that changes afterwards (a writer
// that paused, then finished) is taken again once it has settled.
//
// One thread reads the events of every folder and takes the settled files.
class FolderWatchJob {
 public:
  explicit FolderWatchJob(Client& client, FolderWatchOptions options = {});
  ~FolderWatchJob();
  FolderWatchJob(const FolderWatchJob&) = delete;
  FolderWatchJob& operator=(const FolderWatchJob&) = delete;

  // Watches the folders of the tasks marked watched (the oldest 32), each listed once for what
  // arrived while the client was stopped.
  void Start();
  // Turns watching of the task's folder on or off and records it with the task; the watch
  // starts first when it has not. The error's
  // message is the one the user sees: an unknown task, the limit of 32, a missing folder.
  Error SetWatching(int64_t task_id, bool on);
  // Ends the watch of a task that was deleted.
  void Forget(int64_t task_id);
  // The 30-second tick: folders that disappeared are looked for again, listings that failed
  // are tried again, and batches held back are told (TellHeldBatches).
  void Tick();

  WatchState StateOf(int64_t task_id) const;
  // Why a watched task's folder is not watched now (paused), for the task list; empty while
  // it is watched or not a watched task.
  std::string ReasonOf(int64_t task_id, Language language = Language::kZhCN) const;
  // The names waiting to settle, over all folders.
  size_t PendingNames() const;

 private:
  struct Waiting {
    FileIdentity seen;
    bool seen_once = false;  // seen holds a status taken since the last write
    std::chrono::steady_clock::time_point since;
  };
  struct FolderIdentity {
    int64_t dev = 0, ino = 0;
  };
  struct Watch {
    int64_t task_id = 0;
    std::string path, real_path;  // as the task recorded them
    std::string folder;           // the folder watched
    std::string row_folder;       // the folder as the task's rows name their files
    int64_t watch = 0;            // the watcher's id; 0 while paused
    bool list_due = false;        // list at the next turn
    bool missed = false;          // names were not held: list again once fewer wait
    bool list_on_tick = false;    // a listing or an insert failed: try again at the tick
    std::map<std::string, Waiting> waiting;
    FolderIdentity identity;  // of the folder first watched; another one is never watched
    Error reason;             // why it is paused
  };

  void StartThread();
  void Loop(std::stop_token stop);
  Error Resume(Watch& watch);
  void Pause(Watch& watch, const Error& reason);
  void End(int64_t task_id);
  void Handle(const platform::FolderEvent& event);
  void Hold(Watch& watch, const std::string& name, const FileIdentity* identity);
  void Drop(Watch& watch, std::map<std::string, Waiting>::iterator it);
  void List(Watch& watch);
  int64_t TakeSettled();
  Watch* WatchOf(int64_t watcher_id);

  Client& client_;
  const FolderWatchOptions options_;
  mutable std::mutex mutex_;  // guards everything below but the watcher, which is thread-safe
  std::unique_ptr<platform::FolderWatcher> watcher_;  // made again at a tick when it failed
  Error watcher_error_;
  bool started_ = false;
  std::map<int64_t, Watch> watches_;  // by task id
  size_t waiting_names_ = 0;
  std::chrono::steady_clock::time_point next_check_{};
  std::jthread thread_;
  std::unique_ptr<platform::Scheduler> ticker_;
};

}  // namespace vexilo
