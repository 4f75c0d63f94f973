#pragma once

#include <string>

#include "base/error.h"

namespace vexilo::platform {

// The folder holding the running executable's real file, symbolic links resolved: what is
// installed beside the program (the window module, the shared templates) is found from here,
// wherever a link such as /usr/bin/vexilo-client starts it from.
Result<std::string> ExecutableFolder();

}  // namespace vexilo::platform
