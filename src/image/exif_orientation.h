#pragma once

#include <vector>

#include "image/raster.h"

namespace vexilo::image {

// The orientation tag (0x0112) of IFD0 in the first Exif APP1 segment of a JPEG file; 1 when
// it is absent or unreadable.
int ExifOrientation(const std::vector<unsigned char>& jpeg);

// Turns the stored pixels upright for the EXIF orientation (2 to 8; others change nothing).
void ApplyOrientation(RasterImage* image, int orientation);

}  // namespace vexilo::image
