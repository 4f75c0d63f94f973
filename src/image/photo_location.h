#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// The setting that sends a photo's location to the image host after all: "true" or "false",
// false when absent.
inline constexpr const char* kKeepLocationKey = "upload.keep_location";

// A copy of the photo as it is sent to the image host: of its metadata only what shows the
// picture right (see JpegForSending), so that no position goes with it in any of the places a
// camera, phone, drone or editor keeps one. Written into `folder` by leaving metadata out, never
// by re-encoding. The value is the copy's path, which the caller removes; it is empty when
// nothing was left out or the file is no JPEG, PNG, WebP or GIF (then the file is sent as
// it is). Failures are returned, not logged.
Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder);

}  // namespace vexilo
