#pragma once

#include <cstdint>
#include <string>

namespace vexilo::test {

// A small real JPEG (4:4:4, quality 95) with a pixel pattern, made in memory.
std::string MakeJpeg(int width, int height);

// What the server at base serves at a link it returned: the body, or a short reason why not.
std::string ServedBy(const std::string& base, const std::string& link);

// Unix seconds of a local date and time (tests fix TZ).
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace vexilo::test
