#include "base/error_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

#include "base/files.h"
#include "base/time_format.h"

namespace vexilo {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& LogPathRef() {
  static std::string path = "logs/vexilo.log";
  return path;
}

}  // namespace

void SetLogPath(std::string path) {
  std::lock_guard lock(LogMutex());
  LogPathRef() = std::move(path);
}

std::string LogPath() {
  std::lock_guard lock(LogMutex());
  return LogPathRef();
}

void WriteLog(std::string_view message) {
  std::string entry = LocalTimeText("%Y/%m/%d %H:%M:%S ");
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');

  // One lock around open, write and close keeps entries whole and in lock order. The file
  // is opened per entry so it may be moved or removed while the program runs.
  std::lock_guard lock(LogMutex());
  UniqueFd fd(::open(LogPathRef().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    std::cout << SystemErrorText("open", LogPathRef(), errno) << std::endl;
    return;
  }
  // A failed write is dropped like a failed open.
  (void)WriteAll(fd.get(), entry.data(), entry.size());
  // A client that runs for months, or fails the same way every 30 s, must not fill the disk:
  // past the cap the log becomes vexilo.log.1 (replacing an older one) and a new one begins.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > kMaxLogBytes) {
    const std::string& path = LogPathRef();
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      std::cout << SystemErrorText("rename", path, errno) << std::endl;
    }
  }
}

}  // namespace vexilo
