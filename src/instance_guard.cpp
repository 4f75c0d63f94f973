#include "instance_guard.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/error_log.h"
#include "platform/instance_lock.h"

namespace vexilo {
namespace {

// Tests of the whole program set their own name so they can run beside a user's copy.
std::string InstanceName() {
  const char* name = std::getenv("VEXILO_INSTANCE_NAME");
  return name && *name ? name : "vexilo-client";
}

}  // namespace

void CheckTask() {
  Result<bool> acquired = platform::AcquireInstanceLock(InstanceName());
  if (acquired.error) {
    WriteLog(std::string("进程获取失败:") + acquired.error.message());
    return;
  }
  if (acquired.value) return;

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // exit rather than _Exit: the guard runs before the scheduler, the server or the window
  // start any thread, so static destructors are safe here, and they close the database that
  // storage start-up opened and flush what it printed to a redirected standard output.
  std::exit(0);
}

}  // namespace vexilo
