#include "image/jpeg_header.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "image/exif_orientation.h"

namespace vexilo::image {
namespace {

constexpr int kQuality = 75;

// The example tables of the JPEG standard (Annex K), in natural order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// DQT stores its 64 values in zigzag order; entry k holds the natural position kZigzag[k].
constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// libjpeg's scaling of a standard table for a quality, limited to baseline values.
bool MatchesScaledTable(const unsigned char* stored, const std::array<int, 64>& table) {
  const int scale = kQuality < 50 ? 5000 / kQuality : 200 - kQuality * 2;
  for (int k = 0; k < 64; ++k) {
    int value = (table[kZigzag[k]] * scale + 50) / 100;
    value = value < 1 ? 1 : value > 255 ? 255 : value;
    if (stored[k] != value) return false;
  }
  return true;
}

}  // namespace

bool IsEncoderOutput(const std::vector<unsigned char>& data) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  // Quantisation tables by slot (0 to 3), as defined before the frame header.
  std::array<const unsigned char*, 4> tables{};
  bool frame_seen = false;
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (data[pos] != 0xFF) return false;
    const unsigned char marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA) break;  // the image data begins: everything needed was seen
    const std::size_t length = std::size_t{data[pos + 2]} << 8 | data[pos + 3];
    if (length < 2 || pos + 2 + length > data.size()) return false;
    const unsigned char* segment = data.data() + pos + 4;
    const std::size_t size = length - 2;
    if (marker == 0xDB) {
      for (std::size_t at = 0; at < size;) {
        const int precision = segment[at] >> 4;
        const int slot = segment[at] & 0x0F;
        if (precision != 0 || slot > 3 || size - at < 65) return false;
        tables[slot] = segment + at + 1;
        at += 65;
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Only a baseline frame (SOF0) of 8-bit samples is what the encoder writes.
      if (marker != 0xC0 || size < 6 || segment[0] != 8) return false;
      const int components = segment[5];
      if (size < 6 + std::size_t(components) * 3) return false;
      auto sampling = [&](int i) { return segment[6 + i * 3 + 1]; };
      auto table_of = [&](int i) -> const unsigned char* {
        int slot = segment[6 + i * 3 + 2];
        return slot <= 3 ? tables[slot] : nullptr;
      };
      if (components == 1) {
        if (sampling(0) != 0x11 || !table_of(0) || !MatchesScaledTable(table_of(0), kLuminance)) return false;
      } else if (components == 3) {
        if (sampling(0) != 0x22 || sampling(1) != 0x11 || sampling(2) != 0x11) return false;
        for (int i = 0; i < 3; ++i) {
          if (!table_of(i) || !MatchesScaledTable(table_of(i), i == 0 ? kLuminance : kChrominance)) return false;
        }
      } else {
        return false;
      }
      frame_seen = true;
    }
    pos += 2 + length;
  }
  return frame_seen && ExifOrientation(data) == 1;
}

}  // namespace vexilo::image
