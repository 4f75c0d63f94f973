#include "pipeline/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/messages.h"
#include "base/log_labels.h"
#include "base/error_log.h"
#include "base/files.h"
#include "base/image_names.h"
#include "base/text.h"
#include "model/image_rows.h"
#include "model/task.h"
#include "pipeline/client.h"
#include "pipeline/scanned_file.h"

namespace vexilo {
namespace {

std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The duplicate count and the task insert must not interleave between two scans, or both
// could pass the limit of two tasks per folder.
std::mutex& ScanMutex() {
  static std::mutex mutex;
  return mutex;
}

// The image rows of the folder's entries. Each row records the identity of the file it
// stands for, so that the upload can tell when another file has taken its place.
std::vector<DataTable> ImageRows(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<DataTable> rows;
  for (const std::string& name : names) {
    if (!HasImageExtension(name)) continue;
    std::string full_path = RowPath(folder, name);
    struct stat info {};
    if (::stat(full_path.c_str(), &info) != 0) {
      WriteLog(kLogStatFailed + SystemErrorText("stat", full_path, errno));
      continue;
    }
    if (auto row = ImageRowOf(full_path, info)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::optional<DataTable> ImageRowOf(const std::string& full_path, const struct stat& info) {
  // Regular files only: a FIFO or a device behind an image's name would stall or feed the
  // compressor for ever. Links are followed, as the upload follows them.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity = IdentityOf(info);
  if (identity.size > kMaxScanFileSize) return std::nullopt;
  DataTable row;
  row.FullPath = full_path;
  row.Size = identity.size;
  row.FileDev = identity.dev;
  row.FileIno = identity.ino;
  row.FileMtimeNs = identity.mtime_ns;
  return row;
}

std::string RowPath(const std::string& row_folder, const std::string& name) {
  // The name is taken as it is: a backslash is an ordinary character in a file name here.
  return (row_folder == "/" ? "" : row_folder) + "/" + name;
}

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return {{}, Error("open " + folder + ": " + error.message())};
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return {{}, Error("readdirent " + folder + ": " + error.message())};
    names.push_back(it->path().filename().string());
  }
  if (error) return {{}, Error("readdirent " + folder + ": " + error.message())};
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}

// The folder as the rows name their files: the path as typed, cleaned. Cleaning is lexical,
// so where it would name another folder ("link/.." is the parent of the link's target, not
// the folder holding the link), the rows take the real path, the folder that was listed.
std::string RowFolder(const std::string& path, const std::string& real_path) {
  std::string cleaned = CleanPath(path);
  auto resolved = RealPath(cleaned);
  return !resolved.error && resolved.value == real_path ? cleaned : real_path;
}

ScanResult RunScan(db::Database& database, const std::string& typed_path) {
  // Backslashes in the typed path are separators; the names found in the folder keep theirs.
  std::string path = Slashes(typed_path);
  // No folder's name holds a NUL; the system would list the folder named by the part before it.
  if (path.find('\0') != std::string::npos || !FolderExists(path)) return {ScanOutcome::kMissing, {}, {}};
  // One folder has many spellings (a trailing or doubled slash, ".", "..", links): the
  // duplicate check counts the tasks of the folder itself.
  auto real_path = RealPath(path);
  if (real_path.error) return {ScanOutcome::kListFailed, real_path.error, {}};

  std::unique_lock lock(ScanMutex());
  auto count = CountTasksOfFolder(database, real_path.value, path);
  if (count.error) return {ScanOutcome::kCountFailed, count.error, {}};
  if (count.value >= 2) return {ScanOutcome::kDuplicate, {}, {}};
  // A path that cannot be listed as a folder leaves no empty task behind.
  auto listing = ListFolder(path);
  if (listing.error) return {ScanOutcome::kListFailed, listing.error, {}};
  // The task and its rows are written in one transaction: a scan whose rows cannot be
  // written leaves nothing behind, rather than a task that looks complete but is not.
  auto inserted = InsertTaskWithImages(database, {0, path, 0, 0, 0, 0},
                                       ImageRows(RowFolder(path, real_path.value), listing.value), real_path.value);
  if (inserted.error) return {ScanOutcome::kInsertFailed, inserted.error, {}};
  return {ScanOutcome::kSuccess, {}, inserted.value};
}

bool FolderExists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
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

ScanResult ScanFolder(Client& client, const std::string& typed_path) {
  ScanResult result = RunScan(client.database(), typed_path);
  if (result.outcome == ScanOutcome::kSuccess) client.RowsArePending(RowKind::kImage);
  const ScanOutcome o = result.outcome;
  if (o == ScanOutcome::kCountFailed || o == ScanOutcome::kListFailed || o == ScanOutcome::kInsertFailed)
    WriteLog(kLogScanFailed + result.error.message());
  return result;
}

std::string ScanMessage(const ScanResult& result) {
  switch (result.outcome) {
    case ScanOutcome::kSuccess:
      return "success";
    case ScanOutcome::kMissing:
      return Text(Msg::kFolderMissing, ProcessLanguage());
    case ScanOutcome::kDuplicate:
      return Text(Msg::kFolderScanned, ProcessLanguage());
    case ScanOutcome::kCountFailed:
    case ScanOutcome::kListFailed:
    case ScanOutcome::kInsertFailed:
      return result.error.message();
  }
  return "success";
}

}  // namespace vexilo
