#pragma once

#include <string>
#include <string_view>

namespace vexilo {

// The log's size past which it is renamed to "<log>.1", replacing an older one.
inline constexpr long long kMaxLogBytes = 10LL << 20;

// Appends one time-stamped entry to the error log. Never fails towards the caller.
void WriteLog(std::string_view message);

// The log file, "logs/vexilo.log" relative to the working folder unless a test moves it.
void SetLogPath(std::string path);
std::string LogPath();

}  // namespace vexilo
