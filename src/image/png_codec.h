#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace vexilo::image {

struct PngPaletteEntry {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The single transparent colour of a tRNS chunk outside palette images.
struct PngTransColor {
  std::uint8_t index = 0;
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  std::uint16_t gray = 0;
};

// A PNG's rows as stored (packed low bit depths, big-endian 16-bit samples), so that the
// re-encoding is lossless and keeps the colour type; only interlacing is undone. Each row is
// preceded by one spare byte in `pixels`, where the encoder puts the row's filter type, so
// that the filtered image is compressed where it lies instead of in a second copy.
struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::size_t rowbytes = 0;  // without the spare byte
  std::unique_ptr<unsigned char[]> pixels;
  std::vector<unsigned char*> rows;
  std::vector<PngPaletteEntry> palette;
  std::vector<std::uint8_t> palette_alpha;
  bool has_trans_color = false;
  PngTransColor trans_color;
};

// Decodes the file and drops an alpha channel (or a palette's tRNS) that is opaque
// everywhere. Text, ICC and EXIF chunks are left behind.
Error DecodePng(const std::vector<unsigned char>& data, PngImage* image);

// Non-interlaced, with libpng's adaptive row filters (none for palette and sub-byte images)
// and a deflate stream that as a rule is smaller than zlib's level 9 would make:
// near-optimal parsing, or on photographic noise, where matches gain nothing, the bytes
// coded alone. The rows are filtered in place, so the image is used up.
Error EncodePng(PngImage* image, std::vector<unsigned char>* out);

}  // namespace vexilo::image
