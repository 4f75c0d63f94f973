#include "instance_guard.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/log_labels.h"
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
  platform::InstanceLockAttempt attempt = platform::AcquireInstanceLock(InstanceName());
  if (attempt.error) {
    // Without the lock the client cannot tell whether it already runs: a start that went on
    // could run beside this user's own client and empty its temporary folder, and another
    // account that squats the lock's place could turn the guard off. The start stops here,
    // before anything is touched, and says where and (when known) whose.
    WriteLog(std::string(kLogProcessListFailed) + attempt.error.message());
    std::cerr << "vexilo-client: cannot tell whether the client already runs: " << attempt.error.message()
              << std::endl;
    std::exit(1);
  }
  if (attempt.acquired) return;

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // exit rather than _Exit: the guard runs before the scheduler, the server or the window
  // start any thread, so static destructors are safe here, and they close the database that
  // storage start-up opened and flush what it printed to a redirected standard output.
  std::exit(0);
}

}  // namespace vexilo
