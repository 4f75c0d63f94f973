#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vexilo {

// The tasks whose photos were sent as compressed copies in replace mode because they could
// not be rewritten in place. The log says why once per task and cause, not once per photo: a
// read-only memory card would otherwise fill it with one line per picture.
class UntouchedOriginals {
 public:
  // Beyond this many, the oldest tasks' notes go; their lines may come once more.
  static constexpr std::size_t kMaxNotes = 1024;

  // Writes the log line for the photo unless the task has one for that cause already.
  void Note(int64_t task_id, int cause, const std::string& path, const std::string& reason);

 private:
  std::mutex mutex_;
  std::set<std::pair<int64_t, int>> noted_;
};

}  // namespace vexilo
