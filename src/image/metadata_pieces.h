#pragma once

#include <cstddef>
#include <string>

#include "image/photo_metadata.h"

// What jpeg_segments.cpp, png_chunks.cpp and photo_metadata.cpp share.
namespace vexilo::image {

// Appends a piece to a bounded one; the piece is emptied for good when it grows too large.
inline void AppendBounded(std::string* piece, bool* too_large, const unsigned char* data, std::size_t size) {
  if (*too_large) return;
  if (piece->size() + size > kMaxMetadataBytes) {
    *too_large = true;
    piece->clear();
    return;
  }
  piece->append(reinterpret_cast<const char*>(data), size);
}

// The text that extended XMP segments carry, in the order they come (jpeg_segments.cpp).
std::string ExtendedXmpText(const std::string& segments);

}  // namespace vexilo::image
