#include "pipeline/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/error_log.h"
#include "base/text.h"
#include "model/image_rows.h"
#include "model/task.h"

namespace vexilo {
namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {".jpg", ".jpeg", ".png", ".bmp", ".gif", ".webp"};

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string LowerExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return AsciiLower(std::string_view(name).substr(dot));
}

struct Entry {
  std::string name;
  bool regular = false;
  int64_t size = 0;
};

// One level of the folder, sorted by name in byte order.
Result<std::vector<Entry>> ListFolder(const std::string& folder) {
  std::vector<Entry> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return {{}, Error("open " + folder + ": " + error.message())};
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return {{}, Error("readdirent " + folder + ": " + error.message())};
    Entry entry;
    entry.name = it->path().filename().string();
    std::error_code ignored;
    entry.regular = it->is_regular_file(ignored);
    if (entry.regular) {
      auto size = it->file_size(ignored);
      entry.size = ignored ? 0 : static_cast<int64_t>(size);
    }
    entries.push_back(std::move(entry));
  }
  if (error) return {{}, Error("readdirent " + folder + ": " + error.message())};
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

// The duplicate count and the task insert must not interleave between two scans, or both
// could pass the limit of two tasks per path.
std::mutex& ScanMutex() {
  static std::mutex mutex;
  return mutex;
}

// The image rows of the folder's entries: image files by extension, at most the size limit,
// regular files only (a FIFO or a device behind an image's name would stall or feed the
// compressor for ever). Links are followed, as the upload follows them.
std::vector<DataTable> ImageRows(const std::string& folder, const std::vector<Entry>& entries) {
  std::vector<DataTable> rows;
  for (const Entry& entry : entries) {
    if (!entry.regular) continue;
    std::string extension = LowerExtension(entry.name);
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) == kImageExtensions.end()) continue;
    if (entry.size > kMaxScanFileSize) continue;
    std::string full_path = Slashes(CleanPath(folder + "/" + entry.name));
    auto size = GetFileInfo(full_path);
    if (size.error) {
      WriteLog("获取文件信息失败：" + size.error.message());
      continue;
    }
    DataTable row;
    row.FullPath = full_path;
    row.Size = size.value;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ScanResult RunScan(const std::string& typed_path) {
  std::string path = Slashes(typed_path);
  if (!FolderExists(path)) return {ScanOutcome::kMissing, {}, {}};

  std::unique_lock lock(ScanMutex());
  auto count = CountRowsByPath(path);
  if (count.error) return {ScanOutcome::kCountFailed, count.error, {}};
  if (count.value >= 2) return {ScanOutcome::kDuplicate, {}, {}};
  // A path that cannot be listed as a folder leaves no empty task behind.
  auto listing = ListFolder(path);
  if (listing.error) return {ScanOutcome::kListFailed, listing.error, {}};
  // The task and its rows are written in one transaction: a scan whose rows cannot be
  // written leaves nothing behind, rather than a task that looks complete but is not.
  auto inserted = InsertTaskWithImages({0, path, 0, 0, 0, 0}, ImageRows(path, listing.value));
  if (inserted.error) return {ScanOutcome::kInsertFailed, inserted.error, {}};
  return {ScanOutcome::kSuccess, {}, inserted.value};
}

bool FolderExists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

Result<int64_t> GetFileInfo(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {0, Error("stat " + path + ": " + std::strerror(errno))};
  return {static_cast<int64_t>(info.st_size), {}};
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) cleaned += (i ? "/" : "") + parts[i];
  return cleaned.empty() ? "." : cleaned;
}

std::string Scan(const std::string& path) {
  ScanResult result = RunScan(path);
  switch (result.outcome) {
    case ScanOutcome::kSuccess:
      return "success";
    case ScanOutcome::kMissing:
      return "文件夹不存在！";
    case ScanOutcome::kDuplicate:
      return "该文件夹已经扫描过了！";
    case ScanOutcome::kCountFailed:
    case ScanOutcome::kListFailed:
    case ScanOutcome::kInsertFailed:
      return result.error.message();
  }
  return "success";
}

}  // namespace vexilo
