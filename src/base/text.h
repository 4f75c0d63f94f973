#pragma once

#include <string>
#include <string_view>

namespace vexilo {

// ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view text);

// True when the text holds a C0 control character or DEL: such a text must not reach a
// header line, a URL or a log line unchanged.
bool HasControlChar(std::string_view text);
std::string WithoutControlChars(std::string text);

}  // namespace vexilo
