#pragma once

#include <vector>

#include "image/raster.h"

namespace vexilo::image {

// The orientation tag (0x0112) of IFD0 in the first Exif APP1 segment of a JPEG file; 1 when
// it is absent or unreadable.
int ExifOrientation(const std::vector<unsigned char>& jpeg);

// Turns the stored pixels upright for the EXIF orientation (2 to 8; others change nothing).
// Mirroring and flipping (2 to 4) work in place; the quarter turns (5 to 8) need a second
// buffer of the image's size.
void ApplyOrientation(RasterImage* image, int orientation);

// True when the orientation swaps width and height, and so needs the second buffer.
inline bool OrientationNeedsCopy(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace vexilo::image
