#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/limits.h"

namespace vexilo {

// The setting that sends a photo's location to the image host after all: "true" or "false",
// false when absent.
inline constexpr const char* kKeepLocationKey = "upload.keep_location";

// A copy of the photo as it is sent to the image host: of its metadata only what shows the
// picture right (see JpegForSending), so that no position goes with it in any of the places a
// camera, phone, drone or editor keeps one. Written into `folder` by leaving metadata out, never
// by re-encoding. The value is the copy's path, which the caller removes; it is empty when
// nothing was left out, or for a BMP, which has no place for one (then the file is sent as it
// is). A file whose content is no JPEG, PNG, WebP, GIF or BMP (a TIFF, HEIC or AVIF under an
// image's name) is refused with the catalogue's kNotImage, and so is one whose structure cannot
// be followed: the cleaning cannot vouch for what it does not read. At most `max_bytes` are read.
// Failures are returned, not logged.
Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder,
                                        std::int64_t max_bytes = kMaxImageFileBytes);

}  // namespace vexilo
