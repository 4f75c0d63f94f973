#include "pipeline/history_index_build.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "model/history.h"

namespace vexilo {

// A slice holds the write lock, and a write of the user or of an upload result that comes
// meanwhile waits for it: its rows are fitted to hold the lock about this long. The time a
// row takes depends on its text and on the machine: a fixed 20,000 rows held it for four
// seconds on a busy one. Much shorter slices spend more of the build on their commits.
constexpr auto kSliceTime = std::chrono::milliseconds(40);
constexpr int64_t kFirstSliceRows = 500;
constexpr int64_t kMinSliceRows = 50;
constexpr int64_t kMaxSliceRows = 20000;
constexpr auto kProgressEvery = std::chrono::seconds(10);
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr int kMaxFailures = 10;

namespace {

// The rows of the next slice, from the last one's: at most twice or half as many, so that one
// slice slowed by something else (the index merging its parts, a busy disk) does not swing it.
int64_t NextSliceRows(int64_t rows, std::chrono::steady_clock::duration held) {
  const double took = std::max(std::chrono::duration<double>(held).count(), 1e-4);
  const double ratio = std::clamp(std::chrono::duration<double>(kSliceTime).count() / took, 0.5, 2.0);
  return std::clamp(static_cast<int64_t>(static_cast<double>(rows) * ratio), kMinSliceRows, kMaxSliceRows);
}

}  // namespace

void BuildHistoryIndex(db::Database& database, std::stop_token stop) {
  if (HistoryIndexReady(database)) return;
  const auto start = std::chrono::steady_clock::now();
  const int64_t total = CountUploadedRows(database).value;
  WriteLog(std::string(kLogIndexBuild) + kLogIndexStart + std::to_string(total) + kLogImages);
  int64_t added = 0;
  int64_t rows = kFirstSliceRows;
  int failures = 0;
  auto last_report = start;
  while (!stop.stop_requested()) {
    auto step = BuildHistoryIndexStep(database, rows);
    if (step.error) {
      WriteLog(std::string(kLogIndexBuild) + kLogIndexFailed + step.error.message());
      if (++failures == kMaxFailures) return;  // the next start tries again
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait_for(lock, stop, kRetryAfter, [] { return false; });
      continue;
    }
    added += step.value.added;
    rows = NextSliceRows(rows, step.value.held);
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
