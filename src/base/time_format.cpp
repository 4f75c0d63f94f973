/*
 * Turns a Unix second into local-time text, with the current second as default.
 */
#include "base/time_format.h"

#include <ctime>

namespace vexilo {

std::string LocalTimeText(const char* format) { return LocalTimeText(format, std::time(nullptr)); }

std::string LocalTimeText(const char* format, int64_t unix_seconds) {
  std::time_t at = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&at, &local);
  char buffer[64];
  // When the text exceeds 63 bytes n is 0, giving an empty string.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace vexilo
