#pragma once

#include <cstdint>
#include <string>

namespace vexilo::image {

// A small file can claim a huge image; the pixel buffer is sized from the header, so the
// claim is checked before anything is allocated. 100 megapixels is far beyond any camera
// photo that fits the upload size limit, and bounds one decode to well under a gigabyte.
inline constexpr std::uint64_t kMaxPixels = 100'000'000;

inline std::string Dimensions(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace vexilo::image
