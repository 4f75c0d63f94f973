#pragma once

#include <sys/stat.h>

#include <functional>
#include <span>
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
// greyscale), its EXIF orientation applied to the pixels. The metadata comes along: EXIF and
// XMP (after a turn with orientation 1, the new pixel size and no thumbnail), the ICC profile
// (not for a CMYK JPEG, which becomes RGB) and PNG's sRGB, gAMA and cHRM chunks. Other PNG
// text chunks are dropped.
//
// A photo is rewritten only when the new bytes are smaller: one saved at a lower quality, or
// already our own output, stays as it is, and that is no failure.
//
// The new bytes go to a temporary file beside the original, which is renamed over it with
// the original's permissions, owner, modification time and user.* extended attributes, so a
// failed encode never costs the user's copy. Encoder failures are logged and reported as
// success; failures to open, read, decode or replace the file are logged and returned.
//
// The caller sees the bytes the compressor reads and writes through `hooks`, so that it needs
// no read of its own (a hash, say):
// - `read`, when given, is told the photo's bytes (PNG and JPEG only) before they are decoded;
//   false leaves the photo as it is and ends the compression there, which is no failure;
// - `before_replace`, when given, is told the finished replacement file (its stat: inode,
//   size, times) and its bytes just before it is renamed over the photo, so that the caller
//   can record what the photo is about to become; an error from it leaves the photo as it is.
using ReadCheck = std::function<bool(std::span<const unsigned char> photo)>;
using ReplacementCheck =
    std::function<Error(const struct stat& replacement, std::span<const unsigned char> replacement_bytes)>;
struct CompressHooks {
  ReadCheck read;
  ReplacementCheck before_replace;
};
Error CompressImage(const std::string& path, const CompressHooks& hooks = {});

// The same compression into a new file in the folder, for uploading a copy: the photo itself
// is only read. The copy carries the metadata as above but no location (EXIF's GPS IFD, XMP's
// GPS properties) unless `keep_location`.
//
// The value is the copy's path, which the caller removes. Where no smaller copy is made (a
// file of another kind, a new encoding no smaller than the photo, a failed encode, which is
// logged), the photo itself is to be sent: then the value is a copy of it without its
// location (CopyWithoutLocation), or empty when it has none or it is kept, and the photo goes
// as it is. Failures to open, read or decode, or to take the location out, are logged and
// returned. `read` is told the photo's bytes as above; when it says false, nothing is made and
// the value is empty.
Result<std::string> CompressImageCopy(const std::string& path, const std::string& folder, bool keep_location = false,
                                      const ReadCheck& read = {});

}  // namespace vexilo
