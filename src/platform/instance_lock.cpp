#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/temp_folder.h"
#include "platform/peer_owner.h"

// On Linux the lock is flock() on a file in a folder only this user can write: the session's
// runtime folder ($XDG_RUNTIME_DIR), or else a folder of the user's own in the temporary
// folder. The kernel drops the lock the moment the last descriptor goes, whatever ended the
// process. A name that every account can take (an abstract socket, a file in /tmp itself)
// would let another account hold it and so stop this user's client from starting. Windows
// would use a named mutex in the session's namespace here.

namespace vexilo::platform {
namespace {

constexpr size_t kMaxNameBytes = 100;

// A folder of this user's that no one else can write in, or why not.
Error CheckPrivate(const std::string& folder, bool* foreign) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return Error(SystemErrorText("stat", folder, errno));
  // A file, a symbolic link or a FIFO in its place is as likely another account's squat as a
  // folder of theirs: either way the lock cannot be trusted there.
  std::string what = folder;
  if (!S_ISDIR(info.st_mode)) {
    what += S_ISLNK(info.st_mode) ? " is a symbolic link, not a folder" : S_ISFIFO(info.st_mode) ? " is a FIFO, not a folder"
                                                                                               : " is not a folder";
  }
  if (info.st_uid != ::geteuid()) {
    *foreign = true;
    return Error(what + (S_ISDIR(info.st_mode) ? "" : ",") + " belongs to " + AccountText(info.st_uid));
  }
  if (!S_ISDIR(info.st_mode)) return Error(what);
  if ((info.st_mode & 022) != 0) return Error(folder + " can be written by other accounts");
  return {};
}

// The session's runtime folder when it is this user's own, else the user's folder in the
// temporary folder, made when missing.
Result<std::string> LockFolder(bool* foreign) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    bool ignored = false;
    if (!CheckPrivate(runtime, &ignored)) return {runtime, {}};
  }
  Result<std::string> temp = SystemTempFolder();
  if (temp.error) return {{}, Error("temporary folder: " + temp.error.message())};
  const std::string folder = temp.value + "/vexilo-client-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {{}, Error(SystemErrorText("mkdir", folder, errno))};
  if (Error error = CheckPrivate(folder, foreign)) return {{}, error};
  return {folder, {}};
}

}  // namespace

InstanceLockAttempt AcquireInstanceLock(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('/') != std::string::npos || name[0] == '.') {
    return {false, Error("instance lock name must be 1 to " + std::to_string(kMaxNameBytes) +
                         " bytes, without a slash or a leading dot")};
  }
  // Held locks live until the process ends; the map also answers a second call for a name
  // this process already holds, which flock on a second descriptor would refuse.
  static std::mutex mutex;
  static std::map<std::string, UniqueFd> held;
  std::lock_guard lock(mutex);
  if (held.count(name)) return {true, {}};

  InstanceLockAttempt attempt;
  Result<std::string> folder = LockFolder(&attempt.foreign);
  if (folder.error) {
    attempt.error = folder.error;
    return attempt;
  }
  const std::string path = folder.value + "/" + name + ".lock";
  // Close-on-exec so that programs started by the client do not keep the lock after it ends.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return {false, Error(SystemErrorText("open", path, errno))};
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {false, {}};
    return {false, Error(SystemErrorText("flock", path, errno))};
  }
  held.emplace(name, std::move(file));
  return {true, {}};
}

}  // namespace vexilo::platform
