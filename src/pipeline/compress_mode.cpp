#include "pipeline/compress_mode.h"

#include <mutex>
#include <string>

#include "base/log_labels.h"
#include "base/error_log.h"
#include "base/text.h"
#include "model/config.h"

namespace vexilo {

std::optional<CompressMode> ParseCompressMode(std::string_view text) {
  if (text.empty() || text == "replace") return CompressMode::kReplace;
  if (text == "copy") return CompressMode::kCopy;
  if (text == "off") return CompressMode::kOff;
  return std::nullopt;
}

CompressMode CurrentCompressMode(const ConfigStore& config) {
  const std::string text = config.GetString(kCompressModeKey);
  // The file may be edited by hand: "Off" or "Copy" mean what they say.
  if (auto mode = ParseCompressMode(AsciiLower(text))) return *mode;
  // Anything else ("none", "false") most likely wants the photos left alone, and replacing
  // them is the one choice that cannot be undone.
  static std::mutex mutex;
  static std::string logged;
  std::lock_guard lock(mutex);
  if (logged != text) {
    logged = text;
    WriteLog(kLogBadCompressMode + text + kLogReason + "compress.mode names no mode (replace, copy, off); photos are uploaded "
             "as they are");
  }
  return CompressMode::kOff;
}

}  // namespace vexilo
