#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vexilo::image {

// Metadata comes from the user's file: an EXIF block, an XMP packet or a colour profile larger
// than this is not edited, and is dropped rather than carried over.
inline constexpr std::size_t kMaxMetadataBytes = std::size_t{1} << 20;

// A JPEG's or PNG's metadata, carried over to its re-encoding.
struct PhotoMetadata {
  // The TIFF structure of EXIF: the first Exif APP1 segment after "Exif\0\0", or PNG's eXIf.
  std::string exif;
  // The XMP packet: JPEG's main XMP APP1 segment, PNG's iTXt "XML:com.adobe.xmp".
  std::string xmp;
  // How the colours are meant: JPEG's APP2 ICC_PROFILE segments, whole and in order; PNG's
  // iCCP, sRGB, gAMA, cHRM, cICP, mDCV and cLLI chunks, whole.
  std::string colour;
  // JPEG's JFIF APP0 segment, whole: the pixel density.
  std::string jfif;
  // Everything else the user's file carries, whole and in order, that does not depend on how
  // the pixels are coded: JPEG's other APPn segments (IPTC, extended XMP, makers' blocks) and
  // comments; PNG's text, time, density and other safe-to-copy chunks.
  std::string other;

  bool empty() const { return exif.empty() && xmp.empty() && colour.empty() && jfif.empty() && other.empty(); }
};

// The metadata of a JPEG (its segments before the first scan) or a PNG (its chunks).
PhotoMetadata ReadJpegMetadata(const std::vector<unsigned char>& jpeg);
PhotoMetadata ReadPngMetadata(const std::vector<unsigned char>& png);

struct MetadataEdits {
  int orientation = 1;       // the EXIF orientation that was applied to the pixels
  int width = 0;             // the pixels' size after it
  int height = 0;
  bool drop_colour = false;  // the pixels are no longer in the profile's colour space
};

// Brings the metadata in line with re-encoded pixels: after a turn the orientation becomes 1,
// the pixel size follows and the embedded thumbnail (turned the old way) goes. An EXIF or XMP
// piece that cannot be edited, or no longer fits its container, is dropped.
void EditMetadata(PhotoMetadata* metadata, const MetadataEdits& edits);

// The offset just past a JPEG's end-of-image marker, or a PNG's IEND chunk: what follows it (a
// motion photo's video, a second picture, a maker's trailer, text) is no part of the image. A
// JPEG whose coded data runs to the file's end without a marker ends there. Nothing when a
// segment or chunk cannot be walked.
std::optional<std::size_t> JpegEnd(const std::vector<unsigned char>& jpeg);
std::optional<std::size_t> PngEnd(const std::vector<unsigned char>& png);

// True for an animated PNG (acTL): its frames are more than the decoder reads.
bool IsAnimatedPng(const std::vector<unsigned char>& png);

// The encoder's file with `metadata` in place of its own: after SOI (the JFIF first), or after
// PNG's IHDR. Of the encoder's file only what codes the pixels is kept. Empty when the file's
// structure cannot be followed.
std::vector<unsigned char> WithJpegMetadata(const std::vector<unsigned char>& jpeg, const PhotoMetadata& metadata);
std::vector<unsigned char> WithPngMetadata(const std::vector<unsigned char>& png, const PhotoMetadata& metadata);

// The photo as it is sent to the image host: only what shows the picture right is kept (the
// orientation and density in a new minimal EXIF, the colour profile and colour chunks, JFIF's
// density, PNG's transparency and animation, Adobe's colour transform), and every other piece
// of metadata is left out: EXIF's other tags, XMP, IPTC and Photoshop blocks, comments, text,
// makers' notes, thumbnails, data after a JPEG's end or a PNG's IEND. The pixels' coded bytes
// are copied as they are. `out` stays empty when nothing is left out; an error when the file's
// structure cannot be followed, anywhere in it: then nothing of it is to be sent.
Error JpegForSending(const std::vector<unsigned char>& jpeg, std::vector<unsigned char>* out);
Error PngForSending(const std::vector<unsigned char>& png, std::vector<unsigned char>* out);
Error WebpForSending(const std::vector<unsigned char>& webp, std::vector<unsigned char>* out);
// A GIF keeps its images, colour tables, timing, loop count and colour profile; comments and
// other applications' data (XMP) go, and so does anything after its trailer.
Error GifForSending(const std::vector<unsigned char>& gif, std::vector<unsigned char>* out);

}  // namespace vexilo::image
