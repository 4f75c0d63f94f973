#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vexilo {

// Why a row's upload failed for good, for a caller that waits on the row and tells the user
// (an image uploaded at once). The error log has the same reason with the file's path; the
// row itself stores only its state. Held in memory, the newest rows' only.
class FailureReasons {
 public:
  static constexpr std::size_t kMaxReasons = 256;
  static constexpr std::size_t kMaxReasonBytes = 512;

  // Notes the reason, cut to kMaxReasonBytes on a character boundary; the oldest row's goes
  // when full.
  void Note(int64_t id, const std::string& reason);
  // The row's reason, handed over, or empty.
  std::string Take(int64_t id);

 private:
  std::mutex mutex_;
  std::map<int64_t, std::string> reasons_;
};

}  // namespace vexilo
