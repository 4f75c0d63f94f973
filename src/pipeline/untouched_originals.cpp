/*
 * Remembers task and cause pairs in an ordered set under a mutex, and writes the log line after
 * releasing it.
 */
#include "pipeline/untouched_originals.h"

#include "base/error_log.h"
#include "base/log_labels.h"

namespace vexilo {

void UntouchedOriginals::Note(int64_t task_id, int cause, const std::string& path, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // A pair already in the set makes `second` false, which ends the call unlogged.
    if (!noted_.insert({task_id, cause}).second) return;
    // Task ids grow: the smallest is the oldest.
    while (noted_.size() > kMaxNotes) noted_.erase(noted_.begin());
  }
  WriteLog(kLogOriginalsKept + path + kLogReason + reason +
           "; the task's photos that cannot be rewritten are sent as compressed copies and left as they are");
}

}  // namespace vexilo
