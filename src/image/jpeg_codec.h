#pragma once

#include <string>
#include <vector>

#include "image/raster.h"

namespace vexilo::image {

// Decodes a JPEG file to RGB or grey pixels, with its EXIF orientation applied. CMYK (Adobe's
// inverted form) is turned into RGB. An empty text means success, otherwise the reason.
std::string DecodeJpeg(const std::vector<unsigned char>& data, RasterImage* image);

// Baseline JPEG at quality 75 with 4:2:0 chroma; greyscale stays greyscale.
std::string EncodeJpeg(const RasterImage& image, std::vector<unsigned char>* out);

}  // namespace vexilo::image
