/*
 * Claims, releases and the list of live snapshots share one mutex, so a row given up by one worker
 * is refused to runs that began earlier.
 */
#include "pipeline/claimed_rows.h"

#include <algorithm>

namespace vexilo {

ClaimedRows::Snapshot::Snapshot(ClaimedRows& rows) : rows_(rows) {
  std::lock_guard lock(rows_.mutex_);
  rows_.snapshots_.push_back(this);
}

// Unlisted here, or a later Release() would write through a dangling pointer.
ClaimedRows::Snapshot::~Snapshot() {
  std::lock_guard lock(rows_.mutex_);
  auto& list = rows_.snapshots_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool ClaimedRows::Snapshot::TryClaim(int64_t id) {
  std::lock_guard lock(rows_.mutex_);
  if (released_.count(id) != 0) return false;
  // False when the id is held already, so check and claim are one step.
  return rows_.held_.insert(id).second;
}

void ClaimedRows::Release(int64_t id) {
  std::lock_guard lock(mutex_);
  held_.erase(id);
  // Under the same lock as the erase: no TryClaim() can find the row neither held nor released.
  for (Snapshot* snapshot : snapshots_) snapshot->released_.insert(id);
}

bool ClaimedRows::Held(int64_t id) const {
  std::lock_guard lock(mutex_);
  return held_.count(id) != 0;
}

}  // namespace vexilo
