#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/limits.h"
#include "model/task.h"

namespace vexilo {

// Files taken by a scan: at most 15 MiB.
inline constexpr int64_t kMaxScanFileSize = kMaxImageFileBytes;

// False only when the file system reports the path as missing.
bool FolderExists(const std::string& path);
// Lexical clean-up of a path: doubled separators, "." and resolvable ".." removed.
std::string CleanPath(const std::string& path);
// How a scan ended. A folder that becomes a task gets one pending image row per image file
// directly inside it, in name order.
enum class ScanOutcome { kSuccess, kMissing, kCountFailed, kDuplicate, kListFailed, kInsertFailed };

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::kSuccess;
  Error error;
  TaskTable task;
};

ScanResult RunScan(const std::string& typed_path);

// The folder scan as a plain operation: "success" or the reason it was refused.
std::string Scan(const std::string& path);

}  // namespace vexilo
