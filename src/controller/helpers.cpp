#include "controller/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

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

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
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
  std::string entry = Timestamp();
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');

  // One lock around open, write and close keeps entries whole and in lock order. The file
  // is opened per entry so it may be moved or removed while the program runs.
  std::lock_guard lock(LogMutex());
  int fd = ::open(LogPathRef().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cout << "open " << LogPathRef() << ": " << std::strerror(errno) << std::endl;
    return;
  }
  const char* data = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;  // a failed write is dropped like a failed open
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  ::close(fd);
}

}  // namespace vexilo
