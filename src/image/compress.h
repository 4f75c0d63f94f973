#pragma once

#include <string>

#include "base/error.h"

namespace vexilo {

// The sample the test endpoint compresses, relative to the working folder.
inline constexpr char kCompressSamplePath[] = "data/test.jpg";

// Recompresses a PNG or JPEG file in place before it is uploaded; the kind comes from the
// file's first bytes, never its name, and any other file is left alone.
//
// PNG keeps its colour type (16-bit samples stay 16-bit) and is written at deflate's best
// compression; JPEG is written as baseline quality 75 with 4:2:0 chroma (greyscale stays
// greyscale), its EXIF orientation applied to the pixels. Metadata is dropped.
//
// The new bytes go to a temporary file beside the original, which is renamed over it with
// the original's permissions, so a failed encode never costs the user's copy. Encoder
// failures are logged and reported as success; failures to open, read, decode or replace
// the file are logged and returned.
Error CompressImage(const std::string& path);

// The same compression into a new file in the folder, for uploading a copy: the photo itself
// is only read. The value is the copy's path, which the caller removes; it is empty when the
// file is of another kind or the encode failed (logged), and the photo is to be sent as it
// is. Failures to open, read or decode are logged and returned, as above.
Result<std::string> CompressImageCopy(const std::string& path, const std::string& folder);

}  // namespace vexilo
