#include "pipeline/history_index_build.h"

#include <chrono>
#include <thread>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "model/history.h"

namespace vexilo {
namespace {

// Rows per write transaction: short enough that an upload's write waits a moment at most.
constexpr int64_t kSliceRows = 20000;
constexpr auto kProgressEvery = std::chrono::seconds(10);
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr int kMaxFailures = 10;

void BuildHistoryIndex() {
  const auto start = std::chrono::steady_clock::now();
  const int64_t total = CountUploadedRows().value;
  WriteLog(std::string(kLogIndexBuild) + kLogIndexStart + std::to_string(total) + kLogImages);
  int64_t added = 0;
  int failures = 0;
  auto last_report = start;
  for (;;) {
    auto step = BuildHistoryIndexStep(kSliceRows);
    if (step.error) {
      WriteLog(std::string(kLogIndexBuild) + kLogIndexFailed + step.error.message());
      if (++failures == kMaxFailures) return;  // the next start tries again
      std::this_thread::sleep_for(kRetryAfter);
      continue;
    }
    added += step.value.added;
    if (step.value.done) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kProgressEvery) {
      last_report = now;
      WriteLog(std::string(kLogIndexBuild) + kLogIndexProgress + std::to_string(added) + "/" + std::to_string(total));
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WriteLog(std::string(kLogIndexBuild) + kLogIndexDone + std::to_string(added) + kLogImages + kLogTook + std::to_string(seconds) +
           kLogSeconds);
}

}  // namespace

void StartHistoryIndexBuild() {
  if (HistoryIndexReady()) return;
  // The program ends by cutting its threads off; an interrupted slice is rolled back by SQLite.
  std::thread(BuildHistoryIndex).detach();
}

}  // namespace vexilo
