#include "platform/instance_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// On Linux the lock is a Unix socket bound to a name in the abstract namespace. Only one
// socket can hold a name, the kernel frees it the moment the last descriptor goes, whatever
// ended the process, and there is no file left behind whose permissions could shut out a
// copy run by another user (a flock'd file under /tmp can hit protected_regular and sticky-
// bit rules). It is machine-wide per network namespace, which matches what it protects: the
// API server's port is per network namespace too. Windows would use a named mutex here.

namespace vexilo::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<bool> AcquireInstanceLock(const std::string& name) {
  sockaddr_un address{};
  // One byte of sun_path goes to the leading NUL that marks the abstract namespace.
  if (name.empty() || name.size() > sizeof address.sun_path - 1) {
    return {false, Error("instance lock name must be 1 to " +
                         std::to_string(sizeof address.sun_path - 1) + " bytes")};
  }

  // Held locks live until the process ends; the map also answers a second call for a name
  // this process already holds, which bind would otherwise report as held by someone else.
  static std::mutex mutex;
  static std::map<std::string, Fd> held;
  std::lock_guard lock(mutex);
  if (held.count(name)) return {true, Error()};

  // Close-on-exec so that programs started by the client do not keep the lock after it ends.
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return {false, Error(SystemError("socket"))};

  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) return {false, Error()};
    return {false, Error(SystemError("bind"))};
  }
  held.emplace(name, std::move(socket));
  return {true, Error()};
}

}  // namespace vexilo::platform
