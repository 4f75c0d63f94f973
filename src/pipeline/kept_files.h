#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vexilo {

// Files a job made for a row's upload (a compressed copy, a download), kept in the private
// temporary folder when the attempt ended without a result, so that the next attempt sends
// them instead of compressing or downloading again. The file goes when the row's attempt
// takes it back; a later restart empties the folder anyway.
class KeptFiles {
 public:
  // At most this many files wait at once (downloads reach 64 MiB each); beyond it the file is
  // not kept and the next attempt makes it again.
  static constexpr std::size_t kMaxFiles = 32;

  ~KeptFiles();
  // Takes the file over for the row; false when full, and the caller keeps ownership.
  bool Keep(int64_t id, const std::string& path);
  // The row's kept file, handed back to the caller, or empty.
  std::string Take(int64_t id);

 private:
  std::mutex mutex_;
  std::map<int64_t, std::string> files_;
};

}  // namespace vexilo
