#include "pipeline/failure_reasons.h"

#include "base/text.h"

namespace vexilo {

void FailureReasons::Note(int64_t id, const std::string& reason) {
  // One line for the user: a host's answer may span several.
  std::string line = WithoutControlChars(ClippedForLog(reason, kMaxReasonBytes));
  std::lock_guard lock(mutex_);
  reasons_[id] = std::move(line);
  // Row ids grow: the smallest is the oldest.
  while (reasons_.size() > kMaxReasons) reasons_.erase(reasons_.begin());
}

std::string FailureReasons::Take(int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = reasons_.find(id);
  if (it == reasons_.end()) return {};
  std::string reason = std::move(it->second);
  reasons_.erase(it);
  return reason;
}

}  // namespace vexilo
