#pragma once

#include <cstdint>
#include <string>

namespace vexilo::image {

// A small file can claim a huge image; the pixel buffer is sized from the header, so the
// claim is checked before anything is allocated. The budget counts the decoded bytes one
// image may hold at once (a 45 MP camera photo needs about 130 MiB), so a 16-bit RGBA PNG
// is bounded as tightly as an 8-bit greyscale one; an image over it is a decode failure.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{512} << 20;

inline std::string Dimensions(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace vexilo::image
