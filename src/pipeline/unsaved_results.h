#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "model/uploaded_link.h"

namespace vexilo {

class Client;
struct RowTable;

// Outcomes of uploads that the database refused to store (read-only, locked by another
// program). The host has the image already: the link is held here and written as soon as the
// database takes writes again, and the row is not sent again meanwhile.
class UnsavedResults {
 public:
  // nullopt: the row failed (state 1); otherwise its link (state 2).
  using Outcome = std::optional<UploadedLink>;

  // Holds the outcome; true when it is the first held since the database last took a write,
  // so that the failure is logged once, not once per row.
  bool Hold(int64_t id, Outcome outcome);
  // Writes what is held; what the database still refuses stays held.
  void Flush(Client& client, const RowTable& table);
  bool Holds(int64_t id) const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, Outcome> held_;
  bool logged_ = false;
};

}  // namespace vexilo
