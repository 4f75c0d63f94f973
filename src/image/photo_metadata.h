#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexilo::image {

// Metadata comes from the user's file: a piece larger than this (an EXIF block, an XMP packet,
// the colour profile) is dropped rather than carried over.
inline constexpr std::size_t kMaxMetadataBytes = std::size_t{1} << 20;

// What of a JPEG's or PNG's metadata outlives its re-encoding.
struct PhotoMetadata {
  // The TIFF structure of EXIF: the first Exif APP1 segment after "Exif\0\0", or PNG's eXIf.
  std::string exif;
  // The XMP packet: JPEG's main XMP APP1 segment, PNG's iTXt "XML:com.adobe.xmp".
  std::string xmp;
  // JPEG's extended XMP APP1 segments, whole and in order.
  std::string extended_xmp;
  // How the colours are meant: JPEG's APP2 ICC_PROFILE segments, whole and in order; PNG's
  // iCCP, sRGB, gAMA and cHRM chunks, whole.
  std::string colour;
  // Metadata in a form that is not read here and so may hold a location: PNG's EXIF or XMP in
  // text chunks ("Raw profile type exif", a tEXt XMP packet).
  bool unread = false;

  bool empty() const { return exif.empty() && xmp.empty() && extended_xmp.empty() && colour.empty(); }
};

// The metadata of a JPEG (its segments before the first scan) or a PNG (its chunks).
PhotoMetadata ReadJpegMetadata(const std::vector<unsigned char>& jpeg);
PhotoMetadata ReadPngMetadata(const std::vector<unsigned char>& png);

// True when the metadata holds a GPS position (EXIF's GPS IFD, XMP's exif:GPS properties), or
// may hold one: EXIF or XMP that cannot be read, metadata in a form not read here.
bool HasLocation(const PhotoMetadata& metadata);

struct MetadataEdits {
  int orientation = 1;       // the EXIF orientation that was applied to the pixels
  int width = 0;             // the pixels' size after it
  int height = 0;
  bool drop_location = false;
  bool drop_colour = false;  // the pixels are no longer in the profile's colour space
};

// Brings the metadata in line with re-encoded pixels: after a turn the orientation becomes 1,
// the pixel size follows and the embedded thumbnail (turned the old way) goes; the location
// goes when asked. A piece that cannot be edited, or no longer fits its container, is dropped.
void EditMetadata(PhotoMetadata* metadata, const MetadataEdits& edits);

// The offset just past a JPEG's end-of-image marker: what follows it (a second picture, a
// maker's trailer) is no part of the image. The file's size when no end is found.
std::size_t JpegEnd(const std::vector<unsigned char>& jpeg);

// The file with `metadata` in place of its own EXIF, XMP and colour segments or chunks, which
// go after SOI and a leading JFIF segment, or after PNG's IHDR. A JPEG is copied up to `end`;
// cut short, it also loses its multi-picture index (MPF), which pointed past the end. A PNG
// ends with its IEND chunk.
std::vector<unsigned char> WithJpegMetadata(const std::vector<unsigned char>& jpeg, const PhotoMetadata& metadata,
                                            std::size_t end);
std::vector<unsigned char> WithPngMetadata(const std::vector<unsigned char>& png, const PhotoMetadata& metadata);

// A WebP without its location, rewritten by Exiv2; `out` stays empty when it has none. An
// error text when Exiv2 cannot read or write the file.
std::string WebpWithoutLocation(const std::vector<unsigned char>& webp, std::vector<unsigned char>* out);

}  // namespace vexilo::image
