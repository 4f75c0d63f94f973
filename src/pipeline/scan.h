#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/limits.h"
#include "model/image_rows.h"
#include "model/task.h"

struct stat;

namespace vexilo {

class Client;

namespace db {
class Database;
}  // namespace db

// Files taken by a scan: at most 15 MiB.
inline constexpr int64_t kMaxScanFileSize = kMaxImageFileBytes;

// False only when the file system reports the path as missing.
bool FolderExists(const std::string& path);
// Lexical clean-up of a path: doubled separators, "." and resolvable ".." removed.
std::string CleanPath(const std::string& path);
// The pending image row of a file the scan takes, given the file's status (links followed): a
// regular file of at most kMaxScanFileSize bytes, with its identity recorded. Nothing for any
// other file.
std::optional<DataTable> ImageRowOf(const std::string& full_path, const struct stat& info);
// One level of the folder: the entries' names, sorted in byte order.
Result<std::vector<std::string>> ListFolder(const std::string& folder);
// The folder as a task's rows name their files, given the task's path and the folder's real
// path, and the full path of a file in it.
std::string RowFolder(const std::string& path, const std::string& real_path);
std::string RowPath(const std::string& row_folder, const std::string& name);

// How a scan ended. A folder that becomes a task gets one pending image row per image file
// directly inside it, in name order.
enum class ScanOutcome { kSuccess, kMissing, kCountFailed, kDuplicate, kListFailed, kInsertFailed };

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::kSuccess;
  Error error;
  TaskTable task;
};

ScanResult RunScan(db::Database& database, const std::string& typed_path);

// The scan every door starts (the page's route, the window's bound method): on success the
// folder job is told of the new rows; a failure to read or store is written to the error log.
ScanResult ScanFolder(Client& client, const std::string& typed_path);

// The window's answer to a scan: "success" or the reason it was refused.
std::string ScanMessage(const ScanResult& result);

}  // namespace vexilo
