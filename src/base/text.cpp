/*
 * Byte-wise helpers for ASCII and UTF-8 text that ignore the locale and do not check that the
 * UTF-8 is valid.
 */
#include "base/text.h"

#include <algorithm>

namespace vexilo {
namespace {

// Taken as unsigned, since a signed char of 0x80 or more would be negative and pass as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

size_t Utf8CharacterCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Steps back while the first byte left out is a continuation byte: "aé" is 3 bytes, so a limit of
// 2 gives "a".
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Continuation bytes (10xxxxxx) belong to the character before them.
  while (max_bytes > 0 && (static_cast<unsigned char>(text[max_bytes]) & 0xC0) == 0x80) --max_bytes;
  return text.substr(0, max_bytes);
}

std::string ClippedForLog(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The mark comes on top of max_bytes, so the result can be longer than the limit.
  return std::string(Utf8Prefix(text, max_bytes)) + "…[cut, " + std::to_string(text.size()) + " bytes in all]";
}

std::string WithoutControlChars(std::string text) {
  std::erase_if(text, [](char c) { return IsControl(static_cast<unsigned char>(c)); });
  return text;
}

}  // namespace vexilo
