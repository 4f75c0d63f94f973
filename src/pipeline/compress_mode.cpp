#include "pipeline/compress_mode.h"

#include "model/config.h"

namespace vexilo {

std::optional<CompressMode> ParseCompressMode(std::string_view text) {
  if (text.empty() || text == "replace") return CompressMode::kReplace;
  if (text == "copy") return CompressMode::kCopy;
  if (text == "off") return CompressMode::kOff;
  return std::nullopt;
}

CompressMode CurrentCompressMode() {
  return ParseCompressMode(Config().GetString(kCompressModeKey)).value_or(CompressMode::kReplace);
}

}  // namespace vexilo
