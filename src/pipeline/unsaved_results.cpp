/*
 * Keeps one outcome per row id under a mutex and retries them through SaveOutcome, with the lock
 * released during those writes.
 */
#include "pipeline/unsaved_results.h"

#include "pipeline/row_tables.h"

namespace vexilo {

bool UnsavedResults::Hold(int64_t id, Outcome outcome) {
  std::lock_guard lock(mutex_);
  held_.insert_or_assign(id, std::move(outcome));
  // The old flag comes back negated: of three holds in a row, the first gives true, the others
  // false.
  return !std::exchange(logged_, true);
}

void UnsavedResults::Flush(Client& client, const RowTable& table) {
  std::map<int64_t, Outcome> held;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return;
    held.swap(held_);
  }
  std::map<int64_t, Outcome> refused;
  for (auto& [id, outcome] : held) {
    if (SaveOutcome(client, table, id, outcome)) refused.emplace(id, std::move(outcome));
  }
  std::lock_guard lock(mutex_);
  // Rows held while this flush wrote are newer than what it failed to write.
  for (auto& [id, outcome] : refused) held_.try_emplace(id, std::move(outcome));
  // A single refusal keeps the flag set, so later holds still return false.
  if (refused.empty()) logged_ = false;
}

bool UnsavedResults::Holds(int64_t id) const {
  std::lock_guard lock(mutex_);
  return held_.count(id) != 0;
}

}  // namespace vexilo
