#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexilo::test {

// A small real JPEG (4:4:4, quality 95) with a pixel pattern, made in memory.
std::string MakeJpeg(int width, int height);

// A small real PNG (RGBA, one grey) made in memory.
std::string MakePng(int width, int height);

// True when the bytes are a JPEG that decodes to its last line without even a warning: a
// file cut short or overwritten halfway fails here.
bool DecodesCompletely(const std::string& jpeg);

// A gzip stream that inflates to the given number of zero bytes: a few bytes per MiB.
std::string GzipOfZeros(size_t inflated_bytes);

// What the server at base serves at a link it returned: the body, or a short reason why not.
std::string ServedBy(const std::string& base, const std::string& link);

// Unix seconds of a local date and time (tests fix TZ).
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace vexilo::test
