#pragma once

#include <cstdint>
#include <string>

namespace vexilo {

// The current local time in the strftime format, e.g. "%Y/%m/%d %H:%M:%S".
std::string LocalTimeText(const char* format);
// The local time of a Unix second in the strftime format.
std::string LocalTimeText(const char* format, int64_t unix_seconds);

}  // namespace vexilo
