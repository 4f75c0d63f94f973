#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "router/http.h"

namespace vexilo {

// Files taken by a scan: at most 15 MiB.
inline constexpr int64_t kMaxScanFileSize = 15 * 1024 * 1024;

// False only when the file system reports the path as missing.
bool FolderExists(const std::string& path);
Result<int64_t> GetFileInfo(const std::string& path);
// Lexical clean-up of a path: doubled separators, "." and resolvable ".." removed.
std::string CleanPath(const std::string& path);
// Inserts one pending image row per image file directly inside the folder, in name order.
Error scanAndProcessImages(const std::string& folder, int64_t task_id);

// The folder scan as a plain operation: "success" or the reason it was refused.
std::string Scan(const std::string& path);
// POST /api/scan with the form field full_path.
HttpResponse ScanFiles(const HttpRequest& request);

}  // namespace vexilo
