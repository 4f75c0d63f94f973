/*
 * Keeps one process-wide choice of temporary folder in a mutex-guarded string, which the getter
 * reads, falling back to the system's folder while it is empty. The setter stores a path only
 * after the folder has been created, checked and emptied, so a failed call leaves the earlier
 * choice in force. It deletes what the folder holds, so it must run before anything is kept there.
 */
#include "base/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/files.h"

namespace vexilo {
namespace {

std::mutex g_mutex;
std::string g_folder;  // empty: the system's

}  // namespace

Result<std::string> TempFolder() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_folder.empty()) return {g_folder, {}};
  }
  return SystemTempFolder();
}

Result<std::string> SystemTempFolder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return {{}, Error(ec.message())};
  return {folder.string(), {}};
}

Error UsePrivateTempFolder(const std::string& path) {
  // EEXIST also covers a file or link of that name, so the checks below decide.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error(SystemErrorText("mkdir", path, errno));
  struct stat info {};
  // lstat describes a link itself, not its target, so a link fails the S_ISDIR test.
  if (::lstat(path.c_str(), &info) != 0) return Error(SystemErrorText("stat", path, errno));
  if (!S_ISDIR(info.st_mode)) return Error(path + " is not a folder");
  if (info.st_uid != ::geteuid()) return Error(path + " belongs to another user");
  // The 07777 mask takes in the special bits too: 01700 is reset to 0700.
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return Error(SystemErrorText("chmod", path, errno));
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
  if (ec) return Error("empty " + path + ": " + ec.message());
  // Absolute, so that a file in it is named the same from anywhere, and never taken for a
  // path relative to something else.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Error("absolute path of " + path + ": " + ec.message());
  std::lock_guard lock(g_mutex);
  g_folder = absolute.lexically_normal().string();
  return {};
}

}  // namespace vexilo
