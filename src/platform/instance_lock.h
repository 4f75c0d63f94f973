#pragma once

#include <string>

#include "base/error.h"

namespace vexilo::platform {

struct InstanceLockAttempt {
  // This process holds the lock now (also when it already did); false with no error: another
  // process of this user holds it.
  bool acquired = false;
  // The lock could not be set up.
  Error error;
  // ...because the folder it lives in, or what stands in its place, belongs to another
  // account, which could then hold it (the error says whose).
  bool foreign = false;
};

// Takes this user's lock `name` for the rest of this process's life. The operating system
// releases it when the process ends, however it ends (a crash or a kill included). Other
// accounts can neither take it nor see it.
InstanceLockAttempt AcquireInstanceLock(const std::string& name);

}  // namespace vexilo::platform
