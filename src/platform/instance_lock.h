#pragma once

#include <string>

#include "base/error.h"

namespace vexilo::platform {

// Takes the machine-wide lock `name` for the rest of this process's life. The operating
// system releases it when the process ends, however it ends (a crash or a kill included).
// value true: this process holds it now (also when it already did); false: another process
// holds it; error: the lock could not be set up.
Result<bool> AcquireInstanceLock(const std::string& name);

}  // namespace vexilo::platform
