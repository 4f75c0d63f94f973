/*
 * Resolves Linux's link to the running program and cuts the path at its last slash.
 */
#include "platform/executable_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

namespace vexilo::platform {

Result<std::string> ExecutableFolder() {
  // Given a null buffer, realpath allocates the result, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> real(realpath("/proc/self/exe", nullptr), &std::free);
  if (!real) return {{}, Error("cannot find the program's own path")};
  std::string path(real.get());
  return {path.substr(0, path.rfind('/')), {}};
}

}  // namespace vexilo::platform
