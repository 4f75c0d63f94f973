#include "pipeline/history_index_build.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "model/history.h"

namespace vexilo {

// Rows per write transaction: short enough that an upload's write waits a moment at most.
constexpr int64_t kSliceRows = 20000;
constexpr auto kProgressEvery = std::chrono::seconds(10);
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr int kMaxFailures = 10;

void BuildHistoryIndex(db::Database& database, std::stop_token stop) {
  if (HistoryIndexReady(database)) return;
  const auto start = std::chrono::steady_clock::now();
  const int64_t total = CountUploadedRows(database).value;
  WriteLog(std::string(kLogIndexBuild) + kLogIndexStart + std::to_string(total) + kLogImages);
  int64_t added = 0;
  int failures = 0;
  auto last_report = start;
  while (!stop.stop_requested()) {
    auto step = BuildHistoryIndexStep(database, kSliceRows);
    if (step.error) {
      WriteLog(std::string(kLogIndexBuild) + kLogIndexFailed + step.error.message());
      if (++failures == kMaxFailures) return;  // the next start tries again
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait_for(lock, stop, kRetryAfter, [] { return false; });
      continue;
    }
    added += step.value.added;
    if (step.value.done) {
      const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      WriteLog(std::string(kLogIndexBuild) + kLogIndexDone + std::to_string(added) + kLogImages + kLogTook +
               std::to_string(seconds) + kLogSeconds);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kProgressEvery) {
      last_report = now;
      WriteLog(std::string(kLogIndexBuild) + kLogIndexProgress + std::to_string(added) + "/" + std::to_string(total));
    }
  }
}

}  // namespace vexilo
