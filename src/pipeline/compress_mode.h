#pragma once

#include <optional>
#include <string_view>

namespace vexilo {

class ConfigStore;

// What the folder job does with a photo before it is uploaded, from the configuration key
// compress.mode.
enum class CompressMode {
  kReplace,  // recompress the photo in place (the default, and what a missing key means)
  kCopy,     // recompress a temporary copy and upload it; the photo is never written
  kOff,      // upload the photo as it is
};

inline constexpr const char* kCompressModeKey = "compress.mode";

// The mode of a setting's text; nothing for a text that names no mode ("" is kReplace).
std::optional<CompressMode> ParseCompressMode(std::string_view text);

// The mode the folder job uses now, read from the configuration without regard to case. A text
// that still names no mode counts as kOff, and is named once in the error log.
CompressMode CurrentCompressMode(const ConfigStore& config);

}  // namespace vexilo
