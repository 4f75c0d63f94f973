#pragma once

#include <string>
#include <string_view>

namespace vexilo {

// ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view text);

// The number of characters of a UTF-8 text (bytes that are not continuation bytes).
size_t Utf8CharacterCount(std::string_view text);

// True when the text holds a C0 control character or DEL: such a text must not reach a
// header line, a URL or a log line unchanged.
bool HasControlChar(std::string_view text);
std::string WithoutControlChars(std::string text);

// The longest start of the text of at most max_bytes that ends where a UTF-8 character begins.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

// The text as it is when it has at most max_bytes; otherwise its first max_bytes or fewer,
// ended at a UTF-8 character's start, and a mark that says the rest was cut and how long the
// whole was. For a peer's text on its way into a log line.
std::string ClippedForLog(std::string_view text, size_t max_bytes);

}  // namespace vexilo
