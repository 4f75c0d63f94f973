#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "model/database.h"

namespace vexilo::db {

// Values read from the database, each kept with the pool's write stamp taken before it was
// read, and served while the stamp is current: a write that finishes after the stamp was
// taken makes it old. For figures the page asks for every few seconds that walk many rows
// (a task's counts, the number of URLs). Holds at most max_keys values; a full cache is
// emptied.
template <class Key, class Value>
class StampedCache {
 public:
  explicit StampedCache(std::size_t max_keys) : max_keys_(max_keys) {}

  // The value of key when it was read at the stamp `now`.
  std::optional<Value> Find(const Key& key, const Database::WriteStamp& now) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !(found->second.stamp == now)) return std::nullopt;
    return found->second.value;
  }

  // Keeps the value read after the stamp `read_at` was taken.
  void Keep(const Key& key, const Database::WriteStamp& read_at, const Value& value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= max_keys_ && entries_.find(key) == entries_.end()) entries_.clear();
    entries_.insert_or_assign(key, Entry{read_at, value});
  }

 private:
  struct Entry {
    Database::WriteStamp stamp;
    Value value;
  };
  const std::size_t max_keys_;
  std::mutex mutex_;
  std::unordered_map<Key, Entry> entries_;
};

}  // namespace vexilo::db
