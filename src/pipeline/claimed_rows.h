#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace vexilo {

// The rows that workers of one job are uploading. A row stays pending until its worker writes
// the result, so without this an overlapping run would read it as pending and upload it again.
class ClaimedRows {
 public:
  // Taken before a run reads its pending rows. A row whose worker ends after that moment may
  // already be written although the run read it as pending, so it counts as taken too.
  class Snapshot {
   public:
    explicit Snapshot(ClaimedRows& rows);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Claims the row for a worker unless a worker holds it or let it go since the snapshot.
    bool TryClaim(int64_t id);

   private:
    friend class ClaimedRows;
    ClaimedRows& rows_;
    std::set<int64_t> released_;  // guarded by rows_.mutex_
  };

  void Release(int64_t id);
  bool Held(int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::set<int64_t> held_;
  std::vector<Snapshot*> snapshots_;
};

}  // namespace vexilo
