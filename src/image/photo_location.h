#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// The setting that sends a photo's location to the image host after all: "true" or "false",
// false when absent.
inline constexpr const char* kKeepLocationKey = "upload.keep_location";

// A copy of the photo without its location (EXIF GPS IFD, XMP exif:GPS* properties), written
// into `folder` by rewriting only its metadata. The value is the copy's path, which the
// caller removes; it is empty when the file carries no location or is no JPEG/PNG/WebP that
// Exiv2 can write (then the file is sent as it is). Failures are returned, not logged.
//
// Metadata that may hold a location but is not read (a PNG's raw EXIF profile in a text
// chunk, a WebP chunk of no WebP kind, a second picture after a JPEG's end) is left out of
// the copy as well. Everything
// else stays as it was: the orientation, the colour profile, the pixels' bytes.
Result<std::string> CopyWithoutLocation(const std::string& path, const std::string& folder);

}  // namespace vexilo
