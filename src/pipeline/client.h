#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait_counter.h"
#include "model/config.h"
#include "model/database.h"
#include "model/row_attempts.h"
#include "net/http_client.h"
#include "pipeline/folder_watch_job.h"
#include "pipeline/task_events.h"
#include "pipeline/untouched_originals.h"
#include "pipeline/worker_threads.h"

namespace vexilo {

namespace platform {
class Scheduler;
}  // namespace platform

struct ClientOptions {
  // The clock rows are stamped with and the schedule ticks by; the system's when null.
  const Clock* clock = nullptr;
  // Under it the quick upload makes its day folders.
  std::string quick_folder = "data/quick";
  // The pause between two worker starts of a run at the standard pace: a run of 20 rows
  // spreads its uploads instead of hitting the host with all of them at once.
  std::chrono::milliseconds worker_pace{1000};
  // The limits of every transfer the jobs make.
  http::TransferTimeouts timeouts;
  FolderWatchOptions watch;
};

// The running client: its configuration, its database, the two upload jobs and their
// schedule, the folder watch and the task events. `main` makes one (the upload command too,
// when it works alone); handlers and jobs take what they use from it. Start() starts the
// work in order and Stop() (or the destructor) ends it in reverse, so that everything a run
// touches outlives the run.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The live data files, made from their templates when missing; main's start of storage.
  StorageStart OpenStorage();
  // A database file that exists already, in write-ahead-log mode.
  Error OpenDatabase(const std::string& path);

  const ClientOptions& options() const { return options_; }
  const Clock& clock() const { return *clock_; }
  ConfigStore& config() { return config_; }
  db::Database& database() { return *database_; }
  TaskEvents& events() { return events_; }
  JobState& folder_job() { return folder_job_; }
  JobState& url_job() { return url_job_; }
  UntouchedOriginals& untouched_originals() { return untouched_originals_; }
  // The watch of task folders; a caller keeps it alive while it works with it, also when
  // Stop() puts a new one in its place meanwhile.
  std::shared_ptr<FolderWatchJob> watch();

  // Builds the history index when it is not whole, then starts the schedule of the two jobs
  // (every 30 seconds) and the folder watch, which tells the schedule of the rows it adds.
  void Start();
  // Ends the folder watch, then the schedule, waiting for the runs in progress (those started
  // at once for pending rows included), then the index build. Start() may start them again.
  void Stop();

  // New rows of that kind are pending (a scan, pasted URLs, a watched folder's new images): at
  // the fast pace their job starts at once; at the standard pace they wait for the next tick.
  void RowsArePending(RowKind kind);
  // The end of the program, asked by a signal: no new row is taken, and uploads already under
  // way get up to `grace` to finish and be recorded. True when none was still running.
  bool FinishUploads(std::chrono::milliseconds grace);
  bool TakingRows() const { return folder_job_.taking_rows.load(); }

  // A postponed row or a paused job becomes due at that Unix millisecond.
  void NoteDue(int64_t at_ms);
  // True, once, when such a time has passed since the last call: the fast pace takes those
  // rows when they are due, not at the next tick. The first call after start is true, for
  // rows that wait from before.
  bool RetriesDue(int64_t now_ms);

 private:
  void WakeForDueRetries(std::stop_token stop);

  ClientOptions options_;
  Clock system_clock_;
  const Clock* clock_;
  ConfigStore config_;
  std::shared_ptr<db::Database> database_;
  TaskEvents events_;
  JobState folder_job_;
  JobState url_job_;
  UntouchedOriginals untouched_originals_;
  std::atomic<int64_t> next_due_ms_{0};
  std::mutex watch_mutex_;  // guards watch_
  std::shared_ptr<FolderWatchJob> watch_;
  std::mutex schedule_mutex_;  // guards scheduler_ and waker_
  std::unique_ptr<platform::Scheduler> scheduler_;
  std::jthread waker_;
  std::jthread index_build_;
  // The runs RowsArePending started, which Stop() waits for: they hold this client.
  WaitCounter runs_;
};

}  // namespace vexilo
