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
// greyscale), its EXIF orientation applied to the pixels. All of the photo's metadata comes
// along: EXIF and XMP (after a turn with orientation 1, the new pixel size and no thumbnail),
// the ICC profile (not for a CMYK JPEG, which becomes RGB), JFIF's density, IPTC and every
// other APPn segment and comment; PNG's colour, text, time, density and other safe-to-copy
// chunks.
//
// A photo is rewritten only when the new bytes are smaller: one saved at a lower quality, or
// already our own output, stays as it is, and that is no failure. Nor is a photo the encoder
// cannot carry over whole: an animated PNG, a JPEG with data after its end (a motion photo).
//
// The new bytes go to a temporary file beside the original, which is renamed over it with
// the original's owner, group, mode, POSIX ACL, modification time and user.* extended
// attributes, so a
// failed encode never costs the user's copy. Encoder failures are logged and reported as
// success; failures to open, read, decode or replace the file are logged and returned.
//
// Just before the rename the photo must still be what was read (device, inode, size,
// modification and change times): a photo the user changed meanwhile keeps the user's edit,
// and the compression logs and returns an error.
//
// The caller sees the file the compressor opens and the bytes it reads and writes through
// `hooks`, so that it needs no open or read of its own (a check of which file it is, a hash):
// - `opened`, when given, is told the photo's stat as opened, before anything is read; an
//   error from it (another file than the caller holds is under the name) is logged and
//   returned, and the photo is left alone;
// - `read`, when given, is told the photo's bytes (PNG and JPEG only) before they are decoded;
//   false leaves the photo as it is and ends the compression there, which is no failure;
// - `before_replace`, when given, is told the finished replacement file (its stat: inode,
//   size, times) and its bytes just before it is renamed over the photo, so that the caller
//   can record what the photo is about to become; an error from it leaves the photo as it is;
// - `changed`, when given, is told the photo's stat when it changed between the read and the
//   rename, so that the caller can take the new content at its next attempt.
using OpenCheck = std::function<Error(const struct stat& opened)>;
using ReadCheck = std::function<bool(std::span<const unsigned char> photo)>;
using ReplacementCheck =
    std::function<Error(const struct stat& replacement, std::span<const unsigned char> replacement_bytes)>;
struct CompressHooks {
  ReadCheck read;
  ReplacementCheck before_replace;
  std::function<void(const struct stat& now)> changed;
  OpenCheck opened;
};
Error CompressImage(const std::string& path, const CompressHooks& hooks = {});

// The same compression into a new file in the folder, for uploading a copy: the photo itself
// is only read. The copy carries the metadata as above when `keep_location`, and otherwise
// only what is sent of it (see CopyWithoutLocation).
//
// The value is the copy's path, which the caller removes. Where no smaller copy is made (a
// file of another kind, a new encoding no smaller than the photo, a failed encode, which is
// logged), the photo itself is to be sent: then the value is a copy of it with only what is
// sent of its metadata (CopyWithoutLocation), or empty when there is nothing to leave out or
// the metadata is kept, and the photo goes as it is. A photo the encoder cannot carry over
// whole (see above) is never compressed into a copy either. Failures to open, read or decode,
// or to leave the metadata out, are logged and returned. `opened` and `read` are told the
// photo's stat and bytes as above; when `read` says false, nothing is made and the value is
// empty. The photo sent without its metadata is the file that was read, not whatever is under
// its name by then.
Result<std::string> CompressImageCopy(const std::string& path, const std::string& folder, bool keep_location = false,
                                      const ReadCheck& read = {}, const OpenCheck& opened = {});

}  // namespace vexilo
