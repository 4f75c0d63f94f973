/*
 * Reads the EXIF orientation out of a JPEG's bytes and rearranges decoded pixels to match it. The
 * two halves share only the orientation number: the reader walks the marker segments and falls
 * back to 1 on input it cannot follow, and 1 makes the pixel half return at once. Values 2 to 4
 * are done by swaps inside the buffer, while 5 to 8 fill a new buffer that then replaces the old
 * one along with the width and height.
 */
#include "image/exif_orientation.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vexilo::image {

namespace {

std::uint16_t Read16(const unsigned char* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not fit
// a signed int.
std::uint32_t Read32(const unsigned char* p, bool little) {
  return little ? std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24
                : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

}  // namespace

// The orientation tag (0x0112) of IFD0 in the first Exif APP1 segment; 1 when absent.
int ExifOrientation(const std::vector<unsigned char>& data) {
  // Starts past the two-byte start-of-image marker, which is not itself checked.
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) return 1;
    unsigned char marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      // Advances one byte only, because the second 0xFF may be the one that introduces the real
      // marker.
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // image data begins: no more metadata
    std::size_t length = static_cast<std::size_t>(data[pos + 2]) << 8 | data[pos + 3];
    // The length counts its own two bytes, so a value below 2 would make the size below wrap
    // around.
    if (length < 2 || pos + 2 + length > data.size()) return 1;
    const unsigned char* segment = data.data() + pos + 4;
    const std::size_t size = length - 2;
    // 14 bytes are the 6-byte identifier plus the 8-byte TIFF header, so the fixed reads below
    // stay inside the segment. An APP1 segment with another identifier is stepped over.
    if (marker == 0xE1 && size >= 14 && std::memcmp(segment, "Exif\0\0", 6) == 0) {
      const unsigned char* tiff = segment + 6;
      const std::size_t tiff_size = size - 6;
      bool little = tiff[0] == 'I' && tiff[1] == 'I';
      if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
      if (Read16(tiff + 2, little) != 42) return 1;
      std::uint32_t ifd = Read32(tiff + 4, little);
      // Offsets count from the TIFF header. The first test keeps the unsigned subtraction in the
      // second from wrapping.
      if (ifd > tiff_size || tiff_size - ifd < 2) return 1;
      std::size_t entries = Read16(tiff + ifd, little);
      for (std::size_t i = 0; i < entries; ++i) {
        std::size_t entry = ifd + 2 + i * 12;
        // The entry count comes from the file, so each 12-byte entry is checked against the
        // segment before it is read.
        if (entry + 12 > tiff_size) return 1;
        if (Read16(tiff + entry, little) != 0x0112) continue;
        if (Read16(tiff + entry + 2, little) != 3) return 1;  // must be SHORT
        // A SHORT sits in the first two bytes of the entry's four-byte value field, in either byte
        // order.
        int value = Read16(tiff + entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
      }
      return 1;
    }
    pos += 2 + length;
  }
  return 1;
}

// Turns the stored pixels upright for the EXIF orientation. Each output row walks the
// source from an origin with one pixel step per column and one per row.
namespace {

void SwapPixels(unsigned char* a, unsigned char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) std::swap(a[i], b[i]);
}

// Orientations 2 to 4 move pixels within the buffer.
void MirrorInPlace(RasterImage* image, int orientation) {
  const std::size_t n = static_cast<std::size_t>(image->channels);
  const std::size_t w = static_cast<std::size_t>(image->width);
  const std::size_t h = static_cast<std::size_t>(image->height);
  unsigned char* pixels = image->pixels.get();
  if (orientation == 2) {  // mirrored: reverse each row
    for (std::size_t y = 0; y < h; ++y) {
      unsigned char* row = pixels + y * w * n;
      // With an odd width the middle pixel stays put: 5 columns take 2 swaps.
      for (std::size_t x = 0; x < w / 2; ++x) SwapPixels(row + x * n, row + (w - 1 - x) * n, n);
    }
  } else if (orientation == 3) {  // 180°: reverse the whole image
    const std::size_t count = w * h;
    for (std::size_t i = 0; i < count / 2; ++i) SwapPixels(pixels + i * n, pixels + (count - 1 - i) * n, n);
  } else {  // flipped: swap rows top to bottom
    for (std::size_t y = 0; y < h / 2; ++y) SwapPixels(pixels + y * w * n, pixels + (h - 1 - y) * w * n, w * n);
  }
}

}  // namespace

void ApplyOrientation(RasterImage* image, int orientation) {
  if (orientation <= 1 || orientation > 8) return;
  if (!OrientationNeedsCopy(orientation)) {
    MirrorInPlace(image, orientation);
    return;
  }
  const std::int64_t w = image->width;
  const std::int64_t h = image->height;
  // Offsets count pixels, not bytes, and are signed because some steps go backwards.
  std::int64_t origin = 0, step_x = 1, step_y = w;
  switch (orientation) {
    case 5: origin = 0; step_x = w; step_y = 1; break;                      // transposed
    // For a 3 by 2 image the origin is 3 and the steps are -3 and 1, so the output rows read
    // pixels 3 0, 4 1 and 5 2.
    case 6: origin = (h - 1) * w; step_x = -w; step_y = 1; break;           // 90° clockwise
    case 7: origin = (h - 1) * w + w - 1; step_x = -w; step_y = -1; break;  // transversed
    case 8: origin = w - 1; step_x = w; step_y = -1; break;                 // 90° anticlockwise
  }
  const bool swapped = orientation >= 5;
  const std::int64_t out_w = swapped ? h : w;
  const std::int64_t out_h = swapped ? w : h;
  const std::size_t n = static_cast<std::size_t>(image->channels);
  // Left uninitialised, as the loops below write every pixel once.
  auto out = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(w * h) * n);
  const unsigned char* in = image->pixels.get();
  unsigned char* dst = out.get();
  for (std::int64_t y = 0; y < out_h; ++y) {
    std::int64_t src = origin + y * step_y;
    for (std::int64_t x = 0; x < out_w; ++x, src += step_x, dst += n) {
      std::memcpy(dst, in + static_cast<std::size_t>(src) * n, n);
    }
  }
  // The old buffer is the source until the loops end, so it is replaced only here, and the size
  // has to change with it.
  image->pixels = std::move(out);
  image->width = static_cast<int>(out_w);
  image->height = static_cast<int>(out_h);
}

}  // namespace vexilo::image
