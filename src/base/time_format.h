#pragma once

#include <string>

namespace vexilo {

// The current local time in the strftime format, e.g. "%Y/%m/%d %H:%M:%S".
std::string LocalTimeText(const char* format);

}  // namespace vexilo
