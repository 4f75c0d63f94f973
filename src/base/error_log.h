#pragma once

#include <string>
#include <string_view>

namespace vexilo {

// Appends one time-stamped entry to the error log. Never fails towards the caller.
void WriteLog(std::string_view message);

// The log file, "logs/vexilo.log" relative to the working folder unless a test moves it.
void SetLogPath(std::string path);
std::string LogPath();

}  // namespace vexilo
