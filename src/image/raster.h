#pragma once

#include <memory>

namespace vexilo::image {

// Decoded 8-bit pixels, rows packed without padding.
struct RasterImage {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 (grey) or 3 (RGB)
  std::unique_ptr<unsigned char[]> pixels;
};

}  // namespace vexilo::image
